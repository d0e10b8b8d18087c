/*
 * Runs the console channel's thread. It reads the control port, listens on the loopback address,
 * accepts one local console, turns its requests into queued command bytes, and answers them when
 * the socket becomes writable. OnReceive and OnNotice only push command bytes and fill the
 * added/removed lists. OnSend is where replies are encoded, placed whole in the OutputRing and
 * sent in chunks. Handlers rearm the watch that woke them, and the write watch is armed only while
 * output or commands are pending. The start lock and condition variable let another thread learn
 * the bound port once Main has tried to listen.
 */
#include "dhcp/ControlChannel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "dhcp/AddressPool.h"
#include "dhcp/DhcpServer.h"
#include "dhcp/DhcpStrings.h"
#include "runtime/ConsoleKeys.h"
#include "runtime/IniFile.h"
#include "runtime/Logging.h"

namespace zr::dhcp {

// Both failures to find or load the console file give 1965; a readable file with an unusable
// number gives 1966.
uint16_t ReadDhcpControlPort() {
  std::string iniPath;
  if (!ReadIniPath(iniPath)) {
    LogDhcpString(1, kStrRegistryFailed);
    return kFallbackControlPort;
  }
  IniFile ini;
  ini.SetPath(DirectoryOf(iniPath) + ini::kConsoleIniFile);
  if (!ini.Load()) {
    LogDhcpString(1, kStrConsoleIniFailed);
    return kFallbackControlPort;
  }
  // Examples: 2000 gives 2000; 0, -5 or 70000 give 1966.
  int64_t port = ini::ReadNumber(ini, ini::kDhcpDhcpPort);
  // A number beyond the port range would wrap onto some other port.
  return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : kDefaultDhcpControlPort;
}

OutputRing::OutputRing(size_t capacity) : buffer_(capacity) {}

// Example with capacity 10, head 7 and size 2: tail is 9, and a 4-byte write fits in the 8 free
// bytes. One byte goes to index 9 and three to 0..2, leaving size 6.
bool OutputRing::Write(std::span<const uint8_t> data) {
  if (data.size() > buffer_.size() - size_) return false;
  size_t tail = (head_ + size_) % buffer_.size();
  size_t first = std::min(data.size(), buffer_.size() - tail);
  std::memcpy(buffer_.data() + tail, data.data(), first);
  std::memcpy(buffer_.data(), data.data() + first, data.size() - first);
  size_ += data.size();
  return true;
}

// Only the run up to the buffer's end is returned, so a wrapped ring needs two Front/Drop rounds.
// With head 7, size 6 and capacity 10, the first Front gives 3 bytes.
std::span<const uint8_t> OutputRing::Front(size_t max) const {
  size_t n = std::min({size_, buffer_.size() - head_, max});
  return {buffer_.data() + head_, n};
}

void OutputRing::Drop(size_t n) {
  n = std::min(n, size_);
  head_ = (head_ + n) % buffer_.size();
  size_ -= n;
  // Restarting at the front of an empty ring lets the next reply lie in one piece, so Front can
  // hand it out in full-size chunks.
  if (size_ == 0) head_ = 0;
}

CZRCMD::CZRCMD(CMessager& messager, std::function<uint16_t()> readPort)
    : messager_(messager), readPort_(std::move(readPort)) {}

CZRCMD::~CZRCMD() { End(); }

// Resetting under the lock makes ListeningPort wait for this start's result, not a previous one.
bool CZRCMD::Start() {
  {
    std::lock_guard lock(startLock_);
    startDone_ = false;
    port_ = 0;
  }
  return thread_.Start([this](MessageThread& self) { Main(self); });
}

// A thread that is not running is still stopped with no wait, so its state is settled before a
// restart.
void CZRCMD::End() {
  if (!thread_.Running()) {
    thread_.Stop(0);
    return;
  }
  thread_.Post(kMsgQuit);
  thread_.Post(kMsgQuit);
  // Every wait of the thread is bounded, so it sees the request within one
  // slice; the bound is the original's 2000 rounds of 20 ms.
  thread_.Stop(kEndAttempts * 20);
}

void CZRCMD::SetServer(DHCPServer* server) {
  std::lock_guard lock(serverLock_);
  server_ = server;
}

// On timeout this still returns the current port_, which is 0 until Listen has stored a port.
uint16_t CZRCMD::ListeningPort(int timeoutMs) const {
  std::unique_lock lock(startLock_);
  started_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return startDone_; });
  return port_;
}

bool CZRCMD::Listen(MessageThread& self) {
  uint16_t port = readPort_ ? readPort_() : kDefaultDhcpControlPort;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) {
    LogDhcpString(2, kStrCtrlListenFailed, static_cast<int>(port));
    return false;
  }
  int on = 1;
  (void)::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The console runs on this machine: the channel is not offered to the
  // network at all (and a peer that is not 127.0.0.1 is still refused).
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    LogDhcpString(2, kStrCtrlListenFailed, static_cast<int>(port));
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // With port 0 the kernel picks a free port; getsockname reports the one actually bound, which is
  // what ListeningPort returns.
  if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) port = ntohs(bound.sin_port);
  if (::listen(listenFd_, 5) != 0) {
    LogDhcpString(1, kStrCtrlListenFailed, static_cast<int>(port));
    return true;  // the thread stays, deaf, as the service did
  }
  listenWatch_ = self.Watch(listenFd_, POLLIN, kMsgAccept, kListenerSocketId);
  std::lock_guard lock(startLock_);
  port_ = port;
  return true;
}

void CZRCMD::Main(MessageThread& self) {
  bool listening = Listen(self);
  {
    std::lock_guard lock(startLock_);
    // This is set even when Listen failed, so a waiter in ListeningPort returns at once with port
    // 0 instead of waiting out its timeout.
    startDone_ = true;
  }
  started_.notify_all();
  if (listening) {
    while (!self.StopRequested()) {
      // The 50-unit bounded wait lets a stop request be noticed even when no message arrives.
      auto m = self.Wait(50);
      if (!m) continue;
      if (m->id == kMsgQuit) break;
      Dispatch(self, *m);
    }
  }
  // Pending commands, the console connection and the listener are all released on the way out. A
  // later Start begins with no connection.
  commands_.clear();
  CloseClient(self);
  if (listenFd_ >= 0) {
    if (listenWatch_) self.Unwatch(listenWatch_);
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

// Socket events carry the socket id in wParam; events for any id but the console's are ignored.
// kMsgData is a lease notice from the server.
void CZRCMD::Dispatch(MessageThread& self, const Message& m) {
  switch (m.id) {
    case kMsgAccept:
      OnAccept(self);
      break;
    case kMsgReceive:
      if (m.wParam == kConsoleSocketId) OnReceive(self);
      break;
    case kMsgSend:
      if (m.wParam == kConsoleSocketId) OnSend(self);
      break;
    case kMsgClose:
      if (m.wParam == kConsoleSocketId) CloseClient(self);
      break;
    case kMsgData:
      OnNotice(self, m);
      break;
    default:
      break;
  }
}

void CZRCMD::OnAccept(MessageThread& self) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  // The listener is rearmed whether or not accept succeeded, so later connections are still
  // reported.
  self.Rearm(listenWatch_);
  if (fd >= 0) {
    char text[INET_ADDRSTRLEN] = {};
    bool local = peer.sin_family == AF_INET && ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) &&
                 std::strcmp(text, "127.0.0.1") == 0;
    if (Connected() || !local) {
      ::close(fd);  // a second console, or one from elsewhere
    } else {
      clientFd_ = fd;
      fill_ = 0;
      output_.Clear();
      readWatch_ = self.Watch(fd, POLLIN | POLLRDHUP, kMsgReceive, kConsoleSocketId);
      writeWatch_ = self.Watch(fd, POLLOUT, kMsgSend, kConsoleSocketId);
    }
  }
  // Notices collected before this connection are not the new console's.
  added_.clear();
  removed_.clear();
}

void CZRCMD::CloseClient(MessageThread& self) {
  if (!Connected()) return;
  if (readWatch_) self.Unwatch(readWatch_);
  if (writeWatch_) self.Unwatch(writeWatch_);
  readWatch_ = writeWatch_ = 0;
  ::close(clientFd_);
  clientFd_ = -1;
  output_.Clear();
  // What the closed console asked for is not the next console's business.
  commands_.clear();
}

void CZRCMD::AskEvents(MessageThread& self) {
  if (!Connected()) return;
  self.Rearm(readWatch_);
  // Writable is the normal state of a socket: ask only when there is
  // something to write, or the thread would spin on it.
  if (output_.Size() > 0 || !commands_.empty()) self.Rearm(writeWatch_);
}

// Once 1024 commands are waiting, further ones are dropped.
void CZRCMD::Queue(uint8_t command) {
  if (commands_.size() < kMaxCommands) commands_.push_back(command);
}

void CZRCMD::OnReceive(MessageThread& self) {
  if (!Connected()) return;
  ssize_t n;
  do {
    // fill_ is 0 on every entry, so each read starts at the buffer's start.
    n = ::recv(clientFd_, receive_.data() + fill_, kReceiveBufferSize - fill_, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    CloseClient(self);  // the console closed the connection
    return;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      self.Rearm(readWatch_);
    } else {
      CloseClient(self);
    }
    return;
  }
  // The first byte of every read must be 0xFF; anything else drops the console.
  if (receive_[fill_] != 0xFF) {
    CloseClient(self);
    return;
  }
  fill_ += static_cast<size_t>(n);
  if (fill_ < 5) {
    // A request arrives whole in one read; a piece of one is ignored.
    fill_ = 0;
    self.Rearm(readWatch_);
    return;
  }
  // Example: a read of FF xx xx 01 yy queues command 1. Reads are taken whole, so several requests
  // arriving in one read yield only the first one's command.
  uint8_t command = receive_[3];
  // Command 2 is the service's own "report the notices"; the console's 2
  // means nothing.
  if (command != static_cast<uint8_t>(console::DhcpReplyType::kAdded)) Queue(command);
  fill_ = 0;
  AskEvents(self);
}

// False means the console has been closed, so callers must stop writing for it.
bool CZRCMD::Put(MessageThread& self, std::span<const uint8_t> reply) {
  if (output_.Write(reply)) return true;
  // Sending first can free room in the ring for a reply that did not fit beside the unsent bytes.
  Flush();
  if (output_.Write(reply)) return true;
  ZR_LOG(2, "DHCP console does not read its replies; connection closed");
  CloseClient(self);
  return false;
}

void CZRCMD::Flush() {
  while (Connected() && output_.Size() > 0) {
    auto chunk = output_.Front(kSendChunk);
    // MSG_NOSIGNAL keeps a vanished console from raising SIGPIPE; the error simply ends this
    // flush.
    ssize_t n = ::send(clientFd_, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // nothing is dropped; the rest goes when the socket is ready
    output_.Drop(static_cast<size_t>(n));
    // A short send means the socket buffer is full; the rest waits for the next write event.
    if (static_cast<size_t>(n) < chunk.size()) return;
  }
}

void CZRCMD::OnSend(MessageThread& self) {
  if (!Connected()) return;
  // Older replies go out before any new one is queued, keeping replies in order.
  Flush();
  // Put can close the connection, so the loop rechecks Connected before each command.
  while (Connected() && !commands_.empty()) {
    uint8_t command = commands_.front();
    commands_.pop_front();
    switch (command) {
      case static_cast<uint8_t>(console::DhcpCommand::kLeaseTable): {
        std::vector<console::LeaseRecord> leases;
        {
          // The copy is taken under serverLock_ so SetServer cannot swap or clear the server
          // mid-copy; with no server, an empty table is sent.
          std::lock_guard lock(serverLock_);
          if (server_) server_->CopyLeases(leases);
        }
        if (Put(self, console::EncodeDhcpLeases(console::DhcpReplyType::kLeaseTable, leases))) Flush();
        break;
      }
      // Both notice types send both pending lists. A second queued notice command finds the lists
      // already cleared and sends nothing. Each list is cleared only after its reply was queued.
      case static_cast<uint8_t>(console::DhcpReplyType::kAdded):
      case static_cast<uint8_t>(console::DhcpReplyType::kRemoved):
        Flush();
        if (!added_.empty()) {
          if (!Put(self, console::EncodeDhcpLeases(console::DhcpReplyType::kAdded, added_))) break;
          Flush();
          added_.clear();
        }
        if (!removed_.empty()) {
          if (!Put(self, console::EncodeDhcpLeases(console::DhcpReplyType::kRemoved, removed_))) break;
          Flush();
          removed_.clear();
        }
        break;
      case static_cast<uint8_t>(console::DhcpCommand::kStatus):
        if (Put(self, console::EncodeDhcpStatus(statusA_, statusB_))) Flush();
        break;
      case static_cast<uint8_t>(console::DhcpCommand::kTexts): {
        bool ok = true;
        // Each text is its own reply. texts_ is cleared even when a Put failed partway.
        for (const std::string& t : texts_) {
          if (!(ok = Put(self, console::EncodeDhcpText(t, 0, 0)))) break;
        }
        texts_.clear();
        if (ok) Flush();
        break;
      }
      default:
        break;
    }
  }
  AskEvents(self);
}

void CZRCMD::OnNotice(MessageThread& self, const Message& m) {
  std::vector<uint8_t> data;
  // The notice is taken from its messager slot, named by wParam, before anything else. Its data is
  // consumed even when it is then dropped.
  if (!messager_.Take(static_cast<int>(m.wParam), data)) return;
  auto lease = console::DecodeLeaseRecord(data);
  if (!lease || !Connected()) return;  // nobody to tell: the console asks for the table
  if (m.lParam == MSG_LEASE_ADDED) {
    // Past kMaxNotices the lease is dropped, but a command is still queued so the pending ones get
    // sent.
    if (added_.size() < kMaxNotices) added_.push_back(*lease);
    Queue(static_cast<uint8_t>(console::DhcpReplyType::kAdded));
  } else if (m.lParam == MSG_LEASE_REMOVED) {
    if (removed_.size() < kMaxNotices) removed_.push_back(*lease);
    Queue(static_cast<uint8_t>(console::DhcpReplyType::kRemoved));
  } else {
    return;
  }
  AskEvents(self);
}

}  // namespace zr::dhcp
