// The NAT's console channel: the engine's main loop (NatManager) with its
// control socket on loopback, answering whatever a console sends, the
// diagnostic letters included; and the console's readers of what comes
// back (status frames, the firewall's status reply, report datagrams).
//
// One engine lives through all inputs; each input is one console
// connection, which replaces the one before as a new console does. An input
// is a run of blocks: a length byte and the bytes, each sent as one write
// and then served by the main loop.
//
// What must hold: the main loop survives every block and keeps its console
// (only a new connection replaces it), the channel answers a status command
// after the input with a status frame, and the readers take any bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "console/ControlFrame.h"
#include "console/ReportDatagram.h"
#include "nat/core/NatDiagnostics.h"
#include "nat/core/NatManager.h"
#include "nat/core/fake_driver_link.h"
#include "nat/translate/SessionTables.h"
#include "platform/clock/fake_clock.h"
#include "platform/shm/SharedRunFlags.h"
#include "tests/fuzz/loopback_client.h"

namespace {

using namespace zr;
using namespace zr::nat;

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Packet threads that need no threads: the flags say what runs.
class StillThreads final : public PacketThreads {
 public:
  bool Start() override { return true; }
  void Join() override {}
};

struct Engine {
  LocalRunFlags flags;
  FakeDriverLink driver;
  StillThreads threads;
  FakeClock clock{100000};
  SessionTables sessions{driver, 64, 64, 64};
  NatDiagnostics diagnostics{driver, [] { return static_cast<PacketPool*>(nullptr); }, &sessions};
  std::unique_ptr<NatManager> manager;

  Engine() {
    driver.loadConfigResult = 0;  // no console files are read
    flags.Words().natRunFlag = 1;
    NatHooks hooks;
    hooks.diagnostic = [this](char letter, SocketServer& server, unsigned index) {
      diagnostics.Answer(letter, server, index);
    };
    manager = std::make_unique<NatManager>(driver, threads, flags.Words(), clock, hooks);
    manager->Start(0);
    if (!manager->ControlServerUp()) Fault("the control channel does not listen");
  }
};

Engine& TheEngine() {
  static Engine* engine = new Engine;  // lives as long as the process
  return *engine;
}

int Connect(uint16_t port) {
  int fd = zr::fuzz::ConnectLoopback(port);
  if (fd < 0) Fault("cannot connect");
  return fd;
}

// Everything the channel sent so far (it never blocks on a full socket).
void Drain(int fd, std::vector<uint8_t>& got) {
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    got.insert(got.end(), buf, buf + n);
  }
}

// Main-loop passes until the channel has nothing more to say (each pass
// takes one socket event; a diagnostic answer may take several).
void Serve(NatManager& m, int fd, std::vector<uint8_t>& got) {
  int quiet = 0;
  for (int i = 0; i < 64 && quiet < 3; ++i) {
    size_t before = got.size();
    m.RunPass(0);
    Drain(fd, got);
    quiet = got.size() == before ? quiet + 1 : 0;
  }
}

// The stream ends with a status frame (running: 6 bytes, stopped: 86).
bool EndsWithStatus(const std::vector<uint8_t>& got) {
  for (size_t size : {console::kFrameHeaderSize, console::kFrameHeaderSize + console::kNatStatusTextField}) {
    if (got.size() < size) continue;
    size_t used = 0;
    if (console::DecodeNatStatus(std::span<const uint8_t>(got).last(size), &used) && used == size) return true;
  }
  return false;
}

void ReadAsConsole(std::span<const uint8_t> data) {
  (void)console::DecodeFrameHeader(data);
  for (size_t at = 0; at < data.size();) {
    size_t used = 0;
    if (!console::DecodeNatStatus(data.subspan(at), &used) || used == 0) break;
    at += used;
  }
  size_t used = 0;
  (void)console::DecodeFirewallStatus(data, &used);
  (void)console::DecodeReport(data);
  if (data.size() >= console::kLeaseRecordSize) (void)console::DecodeLeaseRecord(data.first(console::kLeaseRecordSize));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReadAsConsole(std::span<const uint8_t>(data, size));

  Engine& engine = TheEngine();
  NatManager& m = *engine.manager;
  // The packet threads run, so the diagnostic letters are answered.
  engine.flags.Words().natThreadsRunning = 1;
  int fd = Connect(m.ControlPort());
  std::vector<uint8_t> got;
  Serve(m, fd, got);
  unsigned console = m.ConsoleIndex();
  if (console == 0) Fault("the new console was not taken in");

  size_t at = 0;
  while (size - at >= 1) {
    size_t length = std::min<size_t>(data[at], size - at - 1);
    const uint8_t* block = data + at + 1;
    at += 1 + length;
    if (length == 0) continue;
    if (send(fd, block, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) Fault("the channel hung up");
    Serve(m, fd, got);
    if (m.ConsoleIndex() != console) Fault("the channel let its console go");
  }

  // A status command is answered with a status frame.
  got.clear();
  auto status = console::NatCommandFrame(console::NatCommand::kStatus);
  if (send(fd, status.data(), status.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(status.size())) {
    Fault("the channel hung up");
  }
  Serve(m, fd, got);
  if (!EndsWithStatus(got)) {
    std::fprintf(stderr, "got %zu bytes:", got.size());
    for (size_t i = 0; i < got.size() && i < 64; ++i) std::fprintf(stderr, " %02x", got[i]);
    Fault("\nno status frame answers the status command");
  }
  close(fd);
  return 0;
}
