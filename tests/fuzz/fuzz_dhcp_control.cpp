// The DHCP service's console channel (CZRCMD) over loopback TCP, with its
// own thread as in the service, and the console's reader of its replies.
// One channel lives through all inputs; each input is one console
// connection. An input is a run of records: an operation byte, a length
// byte and the bytes. Operations: 0 send the bytes as one write, 1 and 2
// the server's notice of a lease added or removed (the bytes are the
// 80-byte record), 3 send the bytes one at a time.
//
// What must hold: the channel survives every request; whatever it sends is
// a run of whole replies that the console's reader (zrctl) takes without
// complaint; and a status request after the input is still answered, unless
// the input made the channel hang up (as a request not opened by 0xFF does).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "console/ControlFrame.h"
#include "dhcp/AddressPool.h"
#include "dhcp/ControlChannel.h"
#include "dhcp/DhcpServer.h"
#include "platform/clock/fake_clock.h"
#include "platform/netlink/fake_netlink.h"
#include "tests/fuzz/loopback_client.h"

namespace {

using namespace zr;
using namespace zr::dhcp;

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Service {
  FakeClock clock{100000};
  CTimer timer{clock};
  CMessager messager{clock};
  FakeNetlink netlink;
  std::unique_ptr<DHCPServer> server;
  CZRCMD channel{messager, [] { return uint16_t{0}; }};
  uint16_t port = 0;

  Service() {
    DhcpServerParts parts;
    parts.clock = &clock;
    parts.timer = &timer;
    parts.messager = &messager;
    parts.netlink = &netlink;
    server = std::make_unique<DHCPServer>(parts);
    for (uint8_t i = 0; i < 3; ++i) {
      server->Pool().AddUse(LeaseRecord{0xC0000264u + i, {0x02, 0, 0x5E, 0, 0x53, i}, i ? "host" : "", 1000u * i});
    }
    channel.SetServer(server.get());
    if (!channel.Start()) Fault("the channel does not start");
    port = channel.ListeningPort();
    if (port == 0) Fault("the channel does not listen");
  }
};

Service& TheService() {
  static Service* service = new Service;  // lives as long as the process
  return *service;
}

int Connect(uint16_t port) {
  int fd = zr::fuzz::ConnectLoopback(port);
  if (fd < 0) Fault("cannot connect");
  return fd;
}

enum class Outcome { kStatus, kClosed, kQuiet };

// Reads until the reply stream ends in a status reply, the channel hangs
// up, or timeoutMs pass without either.
Outcome ReadUntilStatus(int fd, std::vector<uint8_t>& got, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const auto status = console::EncodeDhcpStatus(0, 0);
  for (;;) {
    if (got.size() >= status.size() && std::equal(status.begin(), status.end(), got.end() - status.size())) {
      return Outcome::kStatus;
    }
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return Outcome::kQuiet;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) != 1) continue;
    uint8_t buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return Outcome::kClosed;
    got.insert(got.end(), buf, buf + n);
  }
}

// Asks for the status until it comes or the channel hangs up. The channel
// takes one read as one request, so a request that arrives together with
// the rest of a piece sent before it is lost: ask again.
Outcome AskStatus(int fd, std::vector<uint8_t>& got) {
  const auto request = console::DhcpRequest(console::DhcpCommand::kStatus);
  // Short waits first (the answer takes a millisecond), longer ones for a
  // machine that is busy: about five seconds in all.
  for (int wait : {5, 5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000, 1000}) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return Outcome::kClosed;
    }
    Outcome o = ReadUntilStatus(fd, got, wait);
    if (o != Outcome::kQuiet) return o;
  }
  Fault("the channel neither answers the status request nor hangs up");
}

// A console that is taken in: the channel has answered its status request.
// The previous connection may not be gone from the channel yet (it keeps
// one console at a time and closes a second at once), so retry.
int Settle(uint16_t port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = Connect(port);
    std::vector<uint8_t> got;
    if (AskStatus(fd, got) == Outcome::kStatus) return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Fault("the channel takes no console in");
}

void CheckReplies(const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    size_t used = 0;
    auto r = console::DecodeDhcpReply(std::span<const uint8_t>(bytes).subspan(at), &used);
    if (!r) Fault("the channel sent bytes that are no reply");
    if (!*r) Fault("the channel sent part of a reply");
    at += used;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Service& service = TheService();
  // The console's reader on the raw bytes, too.
  for (size_t at = 0; at < size;) {
    size_t used = 0;
    auto r = console::DecodeDhcpReply(std::span<const uint8_t>(data + at, size - at), &used);
    if (!r || !*r || used == 0) break;
    at += used;
  }

  int fd = Settle(service.port);
  bool open = true;
  size_t at = 0;
  while (open && size - at >= 2) {
    uint8_t op = data[at] % 4;
    size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    const uint8_t* bytes = data + at + 2;
    at += 2 + length;
    if (op == 0 && length > 0) {
      open = send(fd, bytes, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
    } else if (op == 3) {
      for (size_t i = 0; open && i < length; ++i) open = send(fd, bytes + i, 1, MSG_NOSIGNAL) == 1;
    } else if (op == 1 || op == 2) {
      uint8_t record[console::kLeaseRecordSize] = {};
      std::memcpy(record, bytes, std::min(length, sizeof record));
      service.messager.Post(&service.channel.Thread(), op == 1 ? MSG_LEASE_ADDED : MSG_LEASE_REMOVED, record,
                            sizeof record);
    }
  }
  std::vector<uint8_t> got;
  if (open && AskStatus(fd, got) == Outcome::kStatus) CheckReplies(got);
  close(fd);
  return 0;
}
