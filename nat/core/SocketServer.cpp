/*
 * Keeps up to kMaxSockets IPv4 TCP sockets in a fixed table: Create and Listen make entry 0 the
 * listener, and sockets from Accept are added with AddSocket from index 1 up. WaitEvent polls the
 * whole table and reports one event for one entry per call, in index order, closing any peer that
 * has gone away. Send and Receive never block, and a send that finds the buffer full re-arms write
 * interest so that a later wait returns kWaitWrite. Each failure stores its text through
 * MessageHolder and returns false, 0 or kWaitError.
 */
#include "nat/core/SocketServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/Logging.h"

namespace zr::nat {

namespace {
// Reads the current flags and adds O_NONBLOCK, so the other flags stay as they were.
bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}
}  // namespace

SocketServer::SocketServer() = default;

SocketServer::~SocketServer() { CloseAll(); }

bool SocketServer::Create(int type, uint32_t events) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetMessageFromLastError();
    return false;
  }
  int on = 1;
  // The result is ignored; the socket is usable without the option.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (!SetNonBlocking(fd)) {
    SetMessageFromLastError();
    close(fd);
    return false;
  }
  // The old table is dropped only once the new socket is ready, so a failed Create leaves the
  // previous sockets as they were.
  CloseAll();
  entries_[0] = Entry{fd, events, false};
  // Kept so that Listen can restore the listener's events on entry 0.
  listenEvents_ = events;
  count_ = 1;
  return true;
}

bool SocketServer::Listen(uint16_t port, const char* address) {
  if (count_ == 0) {
    SetMessage("socket index=%u 不存在!\n", 0u);
    return false;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (address) {
    // inet_pton returns 1 only for a valid dotted address; 0 (bad text) and -1 both count as an
    // error.
    if (inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
      SetMessage("ip地址有误!\n");
      return false;
    }
  } else {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
  }
  // Listen backlog of 5 pending connections.
  if (bind(entries_[0].fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(entries_[0].fd, 5) != 0) {
    SetMessageFromLastError();
    return false;
  }
  entries_[0].events = listenEvents_;
  return true;
}

uint16_t SocketServer::BoundPort() const {
  // 0 when there is no listener or getsockname fails; otherwise the port in host order.
  if (count_ == 0) return 0;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(entries_[0].fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

bool SocketServer::SetMaxClients(unsigned n) {
  // One slot is added for the listener at entry 0: n = 10 gives 11 entries, with clients at
  // indices 1 to 10. Any n of 64 or more is capped at 64 and returns false.
  if (n < kMaxSockets) {
    maxSockets_ = n + 1;
    return true;
  }
  maxSockets_ = kMaxSockets;
  SetMessage("连接数目不能超过%d\n", static_cast<int>(kMaxSockets));
  return false;
}

unsigned SocketServer::AddSocket(int socket, uint32_t events) {
  if (count_ >= maxSockets_) {
    SetMessage("Socket连接数目太多! 不能接收新的连接.\n");
    return 0;
  }
  if (!SetNonBlocking(socket)) {
    SetMessageFromLastError();
    return 0;
  }
  // Write readiness is armed at once when write events are wanted, so the first wait reports the
  // new socket writable.
  entries_[count_] = Entry{socket, events, (events & kFdWrite) != 0};
  // Returns the old count as the index, which is at least 1 because the listener holds 0; 0
  // therefore means failure.
  return count_++;
}

bool SocketServer::Reselect(unsigned index, uint32_t events) {
  // Index 0 is refused here and in Send, Receive and CloseIndex: the listener cannot be changed or
  // closed through these calls.
  if (index == 0 || index >= count_) {
    SetMessage("socket index=%u 不存在!\n", index);
    return false;
  }
  entries_[index].events = events;
  entries_[index].writeArmed = (events & kFdWrite) != 0;
  return true;
}

bool SocketServer::Accept(int& socket) {
  if (count_ == 0) {
    SetMessage("socket index=%u 不存在!\n", 0u);
    return false;
  }
  int fd = accept4(entries_[0].fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    SetMessageFromLastError();
    return false;
  }
  // Every send is a whole frame or a whole line of an answer: out at once,
  // not held back until the console acknowledges the line before it.
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  socket = fd;
  return true;
}

bool SocketServer::Send(unsigned index, const void* data, size_t length, size_t& sent) {
  sent = 0;
  if (index == 0 || index >= count_) {
    SetMessage("send failed - socket index=%u 不存在!\n", index);
    return false;
  }
  ssize_t n = send(entries_[index].fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A full buffer is not an error: it returns true with sent 0 and re-arms write readiness, if
      // write events are wanted, so the caller learns when to try again.
      entries_[index].writeArmed = (entries_[index].events & kFdWrite) != 0;
      return true;
    }
    SetMessageFromLastError();
    return false;
  }
  sent = static_cast<size_t>(n);
  return true;
}

bool SocketServer::Receive(unsigned index, void* buffer, size_t length, size_t& received) {
  received = 0;
  if (index == 0 || index >= count_) {
    SetMessage("recv failed - socket index=%u 不存在!\n", index);
    return false;
  }
  ssize_t n = recv(entries_[index].fd, buffer, length, MSG_DONTWAIT);
  if (n < 0) {
    // Nothing waiting returns true with 0 bytes; recv returns 0 on an orderly close, which also
    // gives 0 here.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    SetMessageFromLastError();
    return false;
  }
  received = static_cast<size_t>(n);
  return true;
}

bool SocketServer::CloseIndex(unsigned index) {
  if (index == 0 || index >= count_) {
    SetMessage("socket index=%u 不存在!\n", index);
    return false;
  }
  close(entries_[index].fd);
  // Later entries move down one place: closing index 1 of 4 entries moves 2 and 3 to 1 and 2. Any
  // index held by a caller above the closed one is then off by one.
  for (unsigned i = index; i + 1 < count_; ++i) entries_[i] = entries_[i + 1];
  entries_[--count_] = Entry{};
  return true;
}

bool SocketServer::CloseSocket(int socket) {
  for (unsigned i = 1; i < count_; ++i) {
    if (entries_[i].fd == socket) return CloseIndex(i);
  }
  SetMessage("socket=%u不存在!\n", static_cast<unsigned>(socket));
  return false;
}

void SocketServer::CloseAll() {
  for (unsigned i = 0; i < count_; ++i) {
    // Also closes the listener; an empty slot has fd -1 and is skipped.
    if (entries_[i].fd >= 0) close(entries_[i].fd);
    entries_[i] = Entry{};
  }
  count_ = 0;
}

int SocketServer::WaitEvent(unsigned& index, int timeoutMs, bool /*waitAll*/) {
  index = 0;
  pollfd fds[kMaxSockets];
  for (unsigned i = 0; i < count_; ++i) {
    const Entry& e = entries_[i];
    short want = 0;
    if (e.events & (kFdAccept | kFdRead | kFdClose)) want |= POLLIN;
    // The listener never asks for POLLOUT.
    if (i > 0 && e.writeArmed) want |= POLLOUT;
    fds[i] = pollfd{e.fd, want, 0};
  }
  int n = poll(fds, count_, timeoutMs);
  if (n < 0) {
    // A wait interrupted by a signal counts as a timeout, so the main loop simply polls again.
    if (errno == EINTR) return kWaitTimeout;
    SetMessageFromLastError();
    return kWaitError;
  }
  if (n == 0) return kWaitTimeout;

  for (unsigned i = 0; i < count_; ++i) {
    short got = fds[i].revents;
    if (got == 0) continue;
    index = i;
    Entry& e = entries_[i];
    if (i == 0) {
      if (got & (POLLERR | POLLNVAL)) {
        SetMessage("server Socket 收到close事件关闭! ");
        CloseAll();
        return kWaitError;
      }
      // Input on the listener counts only when accept events are wanted; otherwise the call
      // reports a timeout.
      return (e.events & kFdAccept) ? kWaitAccept : kWaitTimeout;
    }
    if (got & (POLLIN | POLLHUP | POLLERR)) {
      // Data first, as the console expects: a peer that sent and closed is
      // read before its close is reported.
      char probe;
      ssize_t r = recv(e.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r > 0 && (e.events & kFdRead)) return kWaitRead;
      // A wake-up with nothing to read and no hang-up or error is skipped, and the next entry is
      // checked.
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !(got & (POLLHUP | POLLERR))) continue;
      // Orderly close or a reset: either way the peer is gone, and keeping a
      // dead socket would make every later wait return at once.
      CloseIndex(i);
      return kWaitClosed;
    }
    if ((got & POLLOUT) && e.writeArmed) {
      e.writeArmed = false;
      return kWaitWrite;
    }
  }
  return kWaitTimeout;
}

bool SocketServer::SendText(unsigned index, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf writes at most 1023 characters plus NUL, so adding CRLF still fits the 1027-byte
  // buffer.
  int n = std::vsnprintf(sendBuffer_, 1024, format, args);
  va_end(args);
  if (n < 0) return false;
  size_t length = std::strlen(sendBuffer_);
  // CRLF is added unless the text already ends with it: "OK" is sent as "OK\r\n", 4 bytes.
  if (length < 2 || sendBuffer_[length - 2] != '\r' || sendBuffer_[length - 1] != '\n') {
    sendBuffer_[length++] = '\r';
    sendBuffer_[length++] = '\n';
    sendBuffer_[length] = '\0';
  }
  size_t sent = 0;
  if (!Send(index, sendBuffer_, length, sent)) return false;
  // A partial send gets one more attempt for the rest.
  if (sent < length) {
    size_t more = 0;
    if (!Send(index, sendBuffer_ + sent, length - sent, more)) return false;
  }
  return true;
}

}  // namespace zr::nat
