#include "tools/zrctl/Clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace zr::zrctl {

namespace {

using Steady = std::chrono::steady_clock;

// Milliseconds left until deadline (0 when passed).
int Left(Steady::time_point deadline) {
  // A negative remainder clamps to 0, because poll treats a negative time-out as waiting forever;
  // 0 makes poll return at once instead.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
  return ms > 0 ? static_cast<int>(ms) : 0;
}

Steady::time_point After(int ms) { return Steady::now() + std::chrono::milliseconds(ms); }

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::string PortText(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

// The socket is non-blocking so that the connect can be bounded. connect reports EINPROGRESS, poll
// waits for the socket to become writable, and SO_ERROR then holds the outcome. c owns fd from
// here on, so each error return below closes it. The socket stays non-blocking afterwards, which
// is why Send has to handle EAGAIN.
Result<ControlConnection> ControlConnection::Connect(uint16_t port, int timeoutMs) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ErrnoError("socket");
  ControlConnection c(fd);
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // A failure known at once, such as a refused connection, arrives here without EINPROGRESS.
    if (errno != EINPROGRESS) return ErrnoError("cannot connect to " + PortText(port));
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, timeoutMs);
    if (n == 0) return MakeError(ETIMEDOUT, "no answer from " + PortText(port));
    if (n < 0) return ErrnoError("poll");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    // A deferred failure leaves errno untouched, so the code read from SO_ERROR is passed on
    // instead.
    if (err != 0) return ErrnoError("cannot connect to " + PortText(port), err);
  }
  // Returning moves the descriptor into the result; the moved-from c holds -1 and closes nothing.
  return c;
}

ControlConnection::~ControlConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops until every byte is out, since send may take only part of them. MSG_NOSIGNAL turns a peer
// that has closed into an EPIPE error instead of a SIGPIPE. A full send buffer is waited on for up
// to one second per attempt, apart from any time-out of the caller.
Status ControlConnection::Send(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0) return MakeError(ETIMEDOUT, "the service takes no more bytes");
        continue;
      }
      return ErrnoError("send");
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Makes at most one poll and one recv of up to 4096 bytes, so callers loop. A time-out, a signal
// during poll and EAGAIN all come back as 0 bytes, told apart from an end only by closed. A reset
// counts as the service closing, not as an error. An orderly close reads 0 bytes and appends
// nothing.
Result<size_t> ControlConnection::Receive(std::vector<uint8_t>& into, int timeoutMs, bool& closed) {
  closed = false;
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, timeoutMs);
  if (n < 0) return errno == EINTR ? Result<size_t>(size_t{0}) : Result<size_t>(ErrnoError("poll"));
  if (n == 0) return size_t{0};
  uint8_t buf[4096];
  ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
  if (got < 0) {
    if (errno == EAGAIN || errno == EINTR) return size_t{0};
    if (errno == ECONNRESET) {
      closed = true;
      return size_t{0};
    }
    return ErrnoError("recv");
  }
  if (got == 0) closed = true;
  into.insert(into.end(), buf, buf + got);
  return static_cast<size_t>(got);
}

// Results of shutdown and poll are ignored; the socket is closed afterwards by the destructor.
void ControlConnection::Finish(int timeoutMs) {
  ::shutdown(fd_, SHUT_WR);
  // The bytes are on their way once shut down; a short wait lets a service
  // that closes in turn be seen doing so, without waiting on one that does not.
  pollfd p{fd_, POLLIN, 0};
  ::poll(&p, 1, timeoutMs);
}

// The socket is left blocking; Next calls recv only after poll reports a datagram waiting.
Result<ReportListener> ReportListener::Bind(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError("socket");
  ReportListener l(fd);
  sockaddr_in a = Loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return ErrnoError("cannot listen for reports on " + PortText(port));
  }
  return l;
}

ReportListener::~ReportListener() {
  if (fd_ >= 0) ::close(fd_);
}

// A signal or an empty wake-up loops back with the time still left, so the whole call stays within
// timeoutMs. A datagram that does not decode is dropped, and the wait goes on against the same
// deadline.
Result<std::optional<console::Report>> ReportListener::Next(int timeoutMs) {
  auto deadline = After(timeoutMs);
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, Left(deadline));
    if (n < 0 && errno != EINTR) return ErrnoError("poll");
    if (n <= 0) {
      if (Left(deadline) == 0) return std::optional<console::Report>();
      continue;
    }
    // The buffer is one byte longer than a report, so a longer datagram arrives as kSize + 1 bytes
    // instead of being cut to exactly a report's length.
    uint8_t buf[console::report::kSize + 1];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got < 0) return ErrnoError("recv");
    if (auto r = console::DecodeReport(std::span<const uint8_t>(buf, static_cast<size_t>(got)))) {
      return std::optional<console::Report>(std::move(*r));
    }
  }
}

namespace {

// What the NAT sends is a mix of status frames and CR LF text lines; a
// frame starts with FF 00, which no line of UTF-8 text holds.
struct NatItem {
  // Set for a frame that decodes as a NAT status; a frame of another kind gives an item with
  // neither field set, which callers pass over.
  std::optional<console::NatStatus> status;
  // Set for a text line, with its line end removed.
  std::optional<std::string> line;
};

// Takes the next complete item off the front of buf; at the end of an answer
// (final) an unterminated line counts too.
std::optional<NatItem> TakeNatItem(std::vector<uint8_t>& buf, bool final) {
  // Returns nullopt while the item at the front is still incomplete, so the caller receives more
  // bytes and tries again.
  if (buf.empty()) return std::nullopt;
  if (buf[0] == 0xFF) {
    auto h = console::DecodeFrameHeader(buf);
    if (!h) return std::nullopt;
    // The whole frame is removed whatever it held, so a frame that decodes as no status cannot
    // stall the buffer.
    size_t total = console::kFrameHeaderSize + h->length;
    if (buf.size() < total) return std::nullopt;
    NatItem item;
    size_t used = 0;
    item.status = console::DecodeNatStatus(buf, &used);
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(total));
    return item;
  }
  // Example: "ok\r\nne" gives "ok" and leaves "ne"; with final set, the next call takes "ne" as a
  // line too.
  auto end = std::find(buf.begin(), buf.end(), uint8_t{'\n'});
  if (end == buf.end() && !final) return std::nullopt;
  std::string line(buf.begin(), end);
  buf.erase(buf.begin(), end == buf.end() ? end : end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  NatItem item;
  item.line = std::move(line);
  return item;
}

}  // namespace

// Text lines that come before the status are taken off and dropped. The connect may use the whole
// time-out; the rest of the wait uses what the deadline leaves. A close before any status is an
// error.
Result<console::NatStatus> NatCommand(uint16_t port, console::NatCommand command, int timeoutMs) {
  auto deadline = After(timeoutMs);
  auto c = ControlConnection::Connect(port, timeoutMs);
  if (!c) return c.error();
  if (auto s = c->Send(console::NatCommandFrame(command)); !s) return s.error();
  std::vector<uint8_t> buf;
  for (;;) {
    while (auto item = TakeNatItem(buf, false)) {
      if (item->status) return *item->status;
    }
    if (Left(deadline) == 0) return MakeError(ETIMEDOUT, "the NAT on " + PortText(port) + " sent no status");
    bool closed = false;
    auto n = c->Receive(buf, Left(deadline), closed);
    if (!n) return n.error();
    if (closed) return MakeError(ECONNRESET, "the NAT on " + PortText(port) + " closed the connection");
  }
}

// The letter goes out as one raw byte, not as a command frame. Reading stops at a close, at the
// deadline, or at the first idleMs wait that brings nothing new. None of these is an error, so the
// lines gathered so far are returned.
Result<std::vector<std::string>> NatDiagnose(uint16_t port, char letter, int idleMs, int timeoutMs) {
  auto deadline = After(timeoutMs);
  auto c = ControlConnection::Connect(port, timeoutMs);
  if (!c) return c.error();
  uint8_t one = static_cast<uint8_t>(letter);
  if (auto s = c->Send(std::span<const uint8_t>(&one, 1)); !s) return s.error();
  std::vector<uint8_t> buf;
  std::vector<std::string> lines;
  bool closed = false;
  while (!closed && Left(deadline) > 0) {
    auto n = c->Receive(buf, std::min(idleMs, Left(deadline)), closed);
    if (!n) return n.error();
    if (*n == 0 && !closed) break;  // quiet for idleMs: the answer is complete
    while (auto item = TakeNatItem(buf, false)) {
      if (item->line) lines.push_back(std::move(*item->line));
    }
  }
  // After the last read, an unterminated final line counts too.
  while (auto item = TakeNatItem(buf, true)) {
    if (item->line) lines.push_back(std::move(*item->line));
  }
  return lines;
}

// The listener is bound before the command goes out, so no datagram sent in reply reaches a port
// nobody listens on. Reports before a begin are ignored, and a second begin starts the list over;
// only an end after a begin completes it. The control connection stays open until return.
Result<std::vector<console::TrafficHost>> NatTraffic(uint16_t natPort, uint16_t reportPort, int timeoutMs) {
  auto deadline = After(timeoutMs);
  auto listener = ReportListener::Bind(reportPort);
  if (!listener) return listener.error();
  auto c = ControlConnection::Connect(natPort, timeoutMs);
  if (!c) return c.error();
  if (auto s = c->Send(console::NatCommandFrame(console::NatCommand::kTrafficReport)); !s) return s.error();
  std::vector<console::TrafficHost> hosts;
  bool begun = false;
  for (;;) {
    auto r = listener->Next(Left(deadline));
    if (!r) return r.error();
    if (!*r) return MakeError(ETIMEDOUT, "the NAT sent no complete traffic report to " + PortText(reportPort));
    if (std::holds_alternative<console::TrafficBegin>(**r)) {
      begun = true;
      hosts.clear();
    } else if (auto* h = std::get_if<console::TrafficHost>(&**r); h && begun) {
      hosts.push_back(*h);
    } else if (std::holds_alternative<console::TrafficEnd>(**r) && begun) {
      return hosts;
    }
  }
}

// Each round decodes the buffer from its start and never trims it; a close before a status is an
// error.
Result<uint32_t> FirewallStatus(uint16_t port, int timeoutMs) {
  auto deadline = After(timeoutMs);
  auto c = ControlConnection::Connect(port, timeoutMs);
  if (!c) return c.error();
  if (auto s = c->Send(console::FirewallCommandFrame(console::FirewallCommand::kStatus)); !s) return s.error();
  std::vector<uint8_t> buf;
  for (;;) {
    size_t used = 0;
    if (auto state = console::DecodeFirewallStatus(buf, &used)) return *state;
    if (Left(deadline) == 0) return MakeError(ETIMEDOUT, "the firewall on " + PortText(port) + " sent no status");
    bool closed = false;
    auto n = c->Receive(buf, Left(deadline), closed);
    if (!n) return n.error();
    if (closed) return MakeError(ECONNRESET, "the firewall on " + PortText(port) + " closed the connection");
  }
}

// No answer is awaited. After the frame is sent, Finish waits at most 100 ms for the firewall to
// close in turn, and the result is success either way.
Status FirewallCommand(uint16_t port, console::FirewallCommand command, int timeoutMs) {
  auto c = ControlConnection::Connect(port, timeoutMs);
  if (!c) return c.error();
  if (auto s = c->Send(console::FirewallCommandFrame(command)); !s) return s;
  c->Finish(100);
  return {};
}

namespace {

// Reads replies until onReply says stop; false from next means time-out.
Status ReadDhcpReplies(ControlConnection& c, uint16_t port, Steady::time_point deadline, bool unlimited,
                       const std::function<bool(const console::DhcpReply&)>& onReply) {
  // Every complete reply already buffered is handed on before more is read. A reply that cannot be
  // decoded ends the exchange with EPROTO, and nullopt means more bytes are needed. With unlimited
  // set the deadline is ignored and each read waits one second at a time, so only onReply, a close
  // or an error ends the loop.
  std::vector<uint8_t> buf;
  for (;;) {
    for (;;) {
      size_t used = 0;
      auto reply = console::DecodeDhcpReply(buf, &used);
      if (!reply) return MakeError(EPROTO, "the DHCP service on " + PortText(port) + ": " + reply.error().text);
      if (!*reply) break;
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
      if (!onReply(**reply)) return {};
    }
    int wait = unlimited ? 1000 : Left(deadline);
    if (!unlimited && wait == 0) return MakeError(ETIMEDOUT, "no answer from the DHCP service on " + PortText(port));
    bool closed = false;
    auto n = c.Receive(buf, wait, closed);
    if (!n) return n.error();
    if (closed) return MakeError(ECONNRESET, "the DHCP service on " + PortText(port) + " closed the connection");
  }
}

}  // namespace

// Notices that come before the table are skipped; the first table ends the read.
Result<std::vector<console::LeaseRecord>> DhcpLeases(uint16_t port, int timeoutMs) {
  auto deadline = After(timeoutMs);
  auto c = ControlConnection::Connect(port, timeoutMs);
  if (!c) return c.error();
  if (auto s = c->Send(console::DhcpRequest(console::DhcpCommand::kLeaseTable)); !s) return s.error();
  std::vector<console::LeaseRecord> leases;
  auto s = ReadDhcpReplies(*c, port, deadline, false, [&](const console::DhcpReply& r) {
    if (r.type != console::DhcpReplyType::kLeaseTable) return true;
    leases = r.leases;
    return false;
  });
  if (!s) return s.error();
  return leases;
}

// An unlimited watch (timeoutMs 0) still bounds its connect, to three seconds.
Status DhcpWatch(uint16_t port, int timeoutMs, const std::function<bool(const console::DhcpReply&)>& onReply) {
  auto deadline = After(timeoutMs);
  auto c = ControlConnection::Connect(port, timeoutMs == 0 ? 3000 : timeoutMs);
  if (!c) return c.error();
  if (auto s = c->Send(console::DhcpRequest(console::DhcpCommand::kLeaseTable)); !s) return s;
  Status s = ReadDhcpReplies(*c, port, deadline, timeoutMs == 0, onReply);
  // Running out of time is how a bounded watch ends.
  if (!s && s.error().code == ETIMEDOUT && timeoutMs != 0) return {};
  return s;
}

}  // namespace zr::zrctl
