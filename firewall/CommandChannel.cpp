/*
 * Gives the console one loopback TCP connection to the firewall, driven entirely by readiness
 * messages on the main thread. Listen opens a non-blocking listening socket and registers a watch
 * that reports accepts. Each accepted connection replaces the last one and receives a fresh client
 * id. The read and write watches carry that id, so notifications from a replaced socket are
 * ignored. Received bytes go into a ring, and one frame header per arrival is dispatched to the
 * status reply or the command callbacks. Replies pass through the send ring, and Flush asks for
 * write readiness only while bytes remain.
 */
#include "firewall/CommandChannel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "console/ControlFrame.h"

namespace zr::fw {

ByteRing::ByteRing(uint32_t size) : buffer_(size) {}

// Example with size 2048, writePos 5 and readPos 2040: (5 + 2048 − 2040) % 2048 = 13 bytes held.
uint32_t ByteRing::Fill() const {
  uint32_t size = static_cast<uint32_t>(buffer_.size());
  return (writePos_ + size - readPos_) % size;
}

uint32_t ByteRing::Free() const {
  uint32_t size = static_cast<uint32_t>(buffer_.size());
  // One slot always stays empty, so equal positions mean empty. An empty ring of 2048 therefore
  // reports 2047 free.
  return (readPos_ + size - writePos_ - 1) % size;
}

uint32_t ByteRing::Write(std::span<const uint8_t> data) {
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(data.size(), Free()));
  uint32_t size = static_cast<uint32_t>(buffer_.size());
  // A write across the end is copied in two parts. At writePos 2040 with n 20, 8 bytes go to the
  // end and 12 go to the start.
  uint32_t first = std::min(n, size - writePos_);
  std::copy_n(data.data(), first, buffer_.data() + writePos_);
  std::copy_n(data.data() + first, n - first, buffer_.data());
  writePos_ = (writePos_ + n) % size;
  return n;
}

uint32_t ByteRing::Peek(std::span<uint8_t> dest) const {
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(dest.size(), Fill()));
  uint32_t size = static_cast<uint32_t>(buffer_.size());
  uint32_t first = std::min(n, size - readPos_);
  std::copy_n(buffer_.data() + readPos_, first, dest.data());
  std::copy_n(buffer_.data(), n - first, dest.data() + first);
  return n;
}

uint32_t ByteRing::Read(std::span<uint8_t> dest) {
  uint32_t n = Peek(dest);
  Skip(n);
  return n;
}

void ByteRing::Skip(uint32_t n) {
  // The skip is clamped to the fill, so the read position can never pass the write position.
  n = std::min(n, Fill());
  readPos_ = (readPos_ + n) % static_cast<uint32_t>(buffer_.size());
}

std::optional<FrameHead> TakeFrameHead(ByteRing& ring) {
  // With fewer than 6 bytes waiting, nothing is consumed and the partial header stays for the next
  // arrival.
  if (ring.Fill() < console::kFrameHeaderSize) return std::nullopt;
  uint8_t header[console::kFrameHeaderSize];
  ring.Read(header);
  // The mark and the length are not examined: the console sends bare headers.
  return FrameHead{header[2], header[3]};
}

CommandChannel::CommandChannel(MessageThread& thread, ChannelCommands commands, std::function<void(int)> pause)
    : thread_(thread), commands_(std::move(commands)), pause_(std::move(pause)) {
  // A caller may pass a pause that does not sleep. Without one, the pause blocks this thread for
  // the given time.
  if (!pause_) pause_ = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

CommandChannel::~CommandChannel() { CloseAll(); }

uint32_t CommandChannel::Listen(uint16_t port) {
  // Non-blocking sockets keep accept, recv and send from ever stalling the message thread.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) return kSocketFailed;
  int on = 1;
  (void)::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The channel carries no authentication: it is offered to this machine only.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return kSocketFailed;
  }
  // With port 0 the system picks a free port, and getsockname records the actual one. If that
  // query fails, port_ stays 0.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) port_ = ntohs(bound.sin_port);
  if (::listen(listenFd_, 5) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return kListenFailed;
  }
  // Listening readiness comes back as the accept message, with wParam 0.
  listenWatch_ = thread_.Watch(listenFd_, POLLIN, FW_MSG_SOCK_ACCEPT, 0);
  return 0;
}

bool CommandChannel::Handle(const Message& m, const std::function<void()>& acceptFailed) {
  switch (m.id) {
    case FW_MSG_SOCK_ACCEPT:
      Accept(acceptFailed);
      return true;
    case FW_MSG_SOCK_CLOSE:
    case FW_MSG_SOCK_CONNECT:
      // A console that went away keeps its socket until the next one comes.
      return true;
    case FW_MSG_SOCK_RECEIVE:
      // wParam carries the client id the watch was registered with. An older id marks a stale
      // notification from a replaced console.
      if (m.wParam == clientId_) Receive();
      return true;
    case FW_MSG_SOCK_SEND:
      if (m.wParam == clientId_) Send();
      return true;
    default:
      return false;
  }
}

void CommandChannel::CloseClient() {
  if (clientFd_ < 0) return;
  // The watches are removed before the descriptor is closed, so no notification can arrive for its
  // number after it is reused.
  if (readWatch_) thread_.Unwatch(readWatch_);
  if (writeWatch_) thread_.Unwatch(writeWatch_);
  readWatch_ = writeWatch_ = 0;
  ::shutdown(clientFd_, SHUT_RDWR);
  pause_(100);
  ::close(clientFd_);
  clientFd_ = -1;
}

void CommandChannel::CloseAll() {
  CloseClient();
  if (listenFd_ >= 0) {
    if (listenWatch_) thread_.Unwatch(listenWatch_);
    listenWatch_ = 0;
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

void CommandChannel::Accept(const std::function<void()>& acceptFailed) {
  if (listenFd_ < 0) return;
  // A new console always replaces the one before.
  CloseClient();
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  // The watch is rearmed whether or not the accept succeeds, so the next connection is reported
  // again.
  thread_.Rearm(listenWatch_);
  if (fd < 0) {
    if (acceptFailed) acceptFailed();
    return;
  }
  clientFd_ = fd;
  // The ids start at 1 and grow with each connection, so 0 (the listen watch's wParam) never
  // matches a client.
  ++clientId_;
  readWatch_ = thread_.Watch(fd, POLLIN | POLLRDHUP, FW_MSG_SOCK_RECEIVE, clientId_);
  // Writable is a socket's normal state: asked for only while bytes wait.
  writeWatch_ = thread_.Watch(fd, POLLOUT, FW_MSG_SOCK_SEND, clientId_);
  // A mask of 0 keeps the write watch silent until Flush asks for POLLOUT.
  thread_.Rearm(writeWatch_, 0);
}

void CommandChannel::Receive() {
  if (clientFd_ < 0) return;
  uint8_t block[kChunk];
  ssize_t n;
  do {
    n = ::recv(clientFd_, block, sizeof block, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // Zero means the peer closed. Only EAGAIN rearms the watch, so a closed or failed connection
  // causes no further receive messages.
  if (n <= 0) {
    // The end of the connection reads as nothing for ever after: no more
    // notifications for it until the next console replaces it.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) thread_.Rearm(readWatch_);
    return;
  }
  // Bytes beyond the ring's free space are dropped by Write.
  receiveRing_.Write(std::span<const uint8_t>(block, static_cast<size_t>(n)));
  thread_.Rearm(readWatch_);
  // One header per arrival; the rest of a frame comes with later bytes.
  if (auto head = TakeFrameHead(receiveRing_)) Carry(*head);
}

void CommandChannel::Carry(const FrameHead& head) {
  // A frame of another type is ignored, but its 6 header bytes have already been consumed.
  if (head.type != console::kFrameTypeFirewall) return;
  switch (head.command) {
    case static_cast<uint8_t>(console::FirewallCommand::kStatus):
      SendStatus();
      break;
    case static_cast<uint8_t>(console::FirewallCommand::kReloadRules):
      if (commands_.reloadRules) commands_.reloadRules();
      break;
    case static_cast<uint8_t>(console::FirewallCommand::kReloadQos):
      if (commands_.reloadQos) commands_.reloadQos();
      break;
    default:
      if (commands_.unknown) commands_.unknown();
      break;
  }
}

void CommandChannel::SendStatus() {
  std::vector<uint8_t> reply = console::FirewallStatusReply(1);
  sendRing_.Write(reply);
  Flush();
}

void CommandChannel::Send() {
  // A write notification with nothing buffered does nothing.
  if (clientFd_ < 0 || sendRing_.Fill() == 0) return;
  Flush();
}

void CommandChannel::Flush() {
  uint8_t chunk[kChunk];
  // At most 1024 bytes are peeked, while the ring can hold 2047. The remainder is sent after the
  // write watch fires again.
  uint32_t n = sendRing_.Peek(chunk);
  ssize_t sent;
  do {
    sent = ::send(clientFd_, chunk, n, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // The connection is full: the bytes stay and go when it can take them.
    thread_.Rearm(writeWatch_, POLLOUT);
    return;
  }
  // A zero send or another error leaves the bytes and does not rearm the watch, so they wait for
  // the next Flush.
  if (sent <= 0) return;  // the bytes stay in the ring
  // Only the bytes actually sent leave the ring. After a partial send of 300 out of 1024, the
  // other 724 stay at the front.
  sendRing_.Skip(static_cast<uint32_t>(sent));
  if (sendRing_.Fill() > 0) thread_.Rearm(writeWatch_, POLLOUT);
}

}  // namespace zr::fw
