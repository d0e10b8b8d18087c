#include "nat/core/NatManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "console/ControlFrame.h"
#include "nat/core/NatStrings.h"
#include "nat/core/fake_driver_link.h"
#include "platform/clock/fake_clock.h"

namespace zr::nat {
namespace {

// A console on the loopback side of the channel.
class ConsoleClient {
 public:
  explicit ConsoleClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~ConsoleClient() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  void Send(std::vector<uint8_t> bytes) { ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Whatever arrived within the time-out.
  std::vector<uint8_t> Read(int timeoutMs = 200) {
    std::vector<uint8_t> out;
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, timeoutMs) == 1) {
      uint8_t buffer[512];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.insert(out.end(), buffer, buffer + n);
      timeoutMs = 20;
    }
    return out;
  }
  // True when the server closed the connection.
  bool ClosedByPeer() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 200) != 1) return false;
    char c;
    return read(fd_, &c, 1) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class NatManagerTest : public ::testing::Test {
 protected:
  NatManagerTest() : threads(flags.Words().natThreadsRunning) {
    flags.Words().natRunFlag = 1;
  }

  NatManager& Make(NatHooks hooks = {}) {
    manager = std::make_unique<NatManager>(driver, threads, flags.Words(), clock, std::move(hooks));
    return *manager;
  }

  // Runs main-loop passes until the console is connected.
  std::unique_ptr<ConsoleClient> Connect() {
    auto client = std::make_unique<ConsoleClient>(manager->ControlPort());
    EXPECT_TRUE(client->connected());
    unsigned before = manager->ConsoleIndex();
    for (int i = 0; i < 20 && (manager->ConsoleIndex() == 0 || manager->ConsoleIndex() == before); ++i) {
      manager->RunPass(10);
      if (before != 0 && manager->ConsoleIndex() == before) {
        // A replacement keeps index 1 once the old console is gone.
      }
    }
    return client;
  }

  // Main-loop passes until pred holds (each pass handles one socket event,
  // so a command may need more than one); false when it never did.
  template <class Pred>
  bool PassUntil(Pred pred, int maxPasses = 10, int waitMs = 20) {
    for (int i = 0; i < maxPasses; ++i) {
      if (pred()) return true;
      manager->RunPass(waitMs);
    }
    return pred();
  }

  LocalRunFlags flags;
  FakeDriverLink driver;
  FakePacketThreads threads;
  FakeClock clock;
  std::unique_ptr<NatManager> manager;
};

struct TickCase {
  const char* name;
  std::optional<int> loadConfig;
  int bind;
  int check;
  bool threadsRunBefore;
  uint32_t tickCount;
  bool expectRunning;
  int expectBinds;
  uint32_t expectStatus;
};

TEST_F(NatManagerTest, TickStateMachine) {
  const TickCase cases[] = {
      {"config error is reported", 104, -1, -1, false, 0, false, 0, 104},
      {"all in order starts the threads", 0, -1, -1, false, 0, true, 1, 118},
      {"binding error stops", 0, 103, -1, false, 0, false, 1, 103},
      {"no WAN line stops", 0, -1, 132, false, 0, false, 1, 132},
      {"binding changed before the start starts them", 0, -2, -1, false, 0, true, 1, 118},
      {"line address changed starts the threads", 0, -1, -3, false, 0, true, 1, 118},
      {"running: odd tick skips the checks", 0, 103, 132, true, 1, true, 0, 118},
      {"running: even tick checks and stops on error", 0, 103, -1, true, 2, false, 1, 103},
      {"running: a changed LAN binding stops them for a restart", 0, -2, -1, true, 2, false, 1, 118},
  };
  for (const TickCase& c : cases) {
    SCOPED_TRACE(c.name);
    driver = FakeDriverLink{};
    driver.loadConfigResult = c.loadConfig;
    flags.Words().natThreadsRunning = 0;
    NatManager& m = Make();
    if (c.threadsRunBefore) {
      driver.bindResult = -1;
      driver.checkResult = -1;
      m.Tick();
      ASSERT_TRUE(m.ThreadsRunning());
      driver.binds = 0;
    }
    driver.bindResult = c.bind;
    driver.checkResult = c.check;
    m.SetTickCount(c.tickCount);
    m.Tick();
    EXPECT_EQ(m.ThreadsRunning(), c.expectRunning);
    EXPECT_EQ(driver.binds, c.expectBinds);
    EXPECT_EQ(m.StatusId(), c.expectStatus);
    manager.reset();
  }
}

TEST_F(NatManagerTest, LineAddressChangeIsFollowedByTheRunningThreads) {
  int updates = 0;
  driver.loadConfigResult = 0;
  NatManager& m = Make(NatHooks{.updateLineAddresses = [&] { ++updates; }});
  m.Tick();
  ASSERT_TRUE(m.ThreadsRunning());
  ASSERT_FALSE(driver.TakeRuleReloadRequest());
  driver.checkResult = DriverLink::kLineAddressChanged;
  m.SetTickCount(2);
  m.Tick();
  EXPECT_EQ(updates, 1);
  EXPECT_TRUE(m.ThreadsRunning()) << "no restart: the other lines' sessions live on";
  EXPECT_EQ(threads.joins, 0);
  EXPECT_EQ(threads.starts, 1);
  EXPECT_TRUE(driver.TakeRuleReloadRequest()) << "the handle thread rebuilds the capture's tables";
  // An address that stays the same asks for nothing.
  driver.checkResult = -1;
  m.SetTickCount(4);
  m.Tick();
  EXPECT_FALSE(driver.TakeRuleReloadRequest());
  EXPECT_EQ(threads.starts, 1);
}

TEST_F(NatManagerTest, AnAddressChangeSeenByTheWatcherIsFollowedAtOnce) {
  bool changed = false;
  int updates = 0;
  driver.loadConfigResult = 0;
  NatManager& m = Make(NatHooks{.updateLineAddresses = [&] { ++updates; },
                                .addressListChanged = [&] { return std::exchange(changed, false); }});
  m.Start(0);
  ASSERT_TRUE(m.ControlServerUp());
  m.Tick();
  ASSERT_TRUE(m.ThreadsRunning());

  // Renumbered between two ticks: followed in the same pass, no restart.
  changed = true;
  driver.checkResult = DriverLink::kLineAddressChanged;
  ASSERT_TRUE(m.RunPass(0));
  EXPECT_EQ(updates, 1);
  EXPECT_TRUE(driver.TakeRuleReloadRequest());
  EXPECT_TRUE(m.ThreadsRunning());

  // The last line goes: the tick that stops the threads comes at the next
  // idle wait, and so does the one that starts them when it is back.
  changed = true;
  driver.checkResult = kStrNoWanAdapter;
  ASSERT_TRUE(m.RunPass(0));
  ASSERT_TRUE(m.RunPass(0));
  EXPECT_FALSE(m.ThreadsRunning());
  EXPECT_EQ(m.StatusId(), static_cast<uint32_t>(kStrNoWanAdapter));
  changed = true;
  driver.checkResult = DriverLink::kLineAddressChanged;
  ASSERT_TRUE(m.RunPass(0));
  ASSERT_TRUE(m.RunPass(0));
  EXPECT_TRUE(m.ThreadsRunning());
  EXPECT_EQ(threads.starts, 2);
}

TEST_F(NatManagerTest, StoppedEngineDoesNotStartThreads) {
  driver.loadConfigResult = 0;
  flags.Words().natRunFlag = 0;
  Make().Tick();
  EXPECT_EQ(threads.starts, 0);
}

TEST_F(NatManagerTest, DriverResetReopensBeforeAnythingElse) {
  driver.loadConfigResult = 0;
  NatManager& m = Make();
  m.RequestDriverReset();
  driver.reopenResult = false;
  m.Tick();
  EXPECT_EQ(driver.reopens, 1);
  EXPECT_EQ(driver.loadConfigs, 0);  // a failed reopen ends the tick
  driver.reopenResult = true;
  m.Tick();
  EXPECT_EQ(driver.reopens, 2);
  EXPECT_TRUE(m.ThreadsRunning());
  m.Tick();
  EXPECT_EQ(driver.reopens, 2);  // the request was cleared
}

TEST_F(NatManagerTest, TickCountWrapsToOne) {
  driver.loadConfigResult = 0;
  NatManager& m = Make();
  m.Start(0);
  ASSERT_TRUE(m.ControlServerUp());
  m.SetTickCount(NatManager::kTickCountLimit);
  // One tick worth of idle passes (no console, nothing to accept: each pass times out).
  for (uint32_t i = 0; i < NatManager::kTickPeriod; ++i) m.RunPass(0);
  EXPECT_EQ(m.TickCount(), 1u);
}

TEST_F(NatManagerTest, ConsoleGetsStatusFramesAndCommands) {
  driver.loadConfigResult = kStrWanAdapterInvalid;
  NatManager& m = Make();
  m.Start(0);
  ASSERT_TRUE(m.ControlServerUp());
  auto console = Connect();
  ASSERT_NE(m.ConsoleIndex(), 0u);

  // The stopped frame carries the error text, cut to 79 characters.
  m.Tick();
  std::vector<uint8_t> got = console->Read();
  std::vector<uint8_t> want = console::NatStoppedFrame(NatStrings().Load(kStrWanAdapterInvalid));
  ASSERT_EQ(got, want);
  ASSERT_EQ(got.size(), 86u);
  EXPECT_EQ(got[4], 80);

  // 5 bytes are ignored: no answer.
  console->Send({0xFF, 0x00, 0x05, 0x01, 0x00});
  m.RunPass(50);
  EXPECT_TRUE(console->Read(50).empty());

  // Once configured and running, any 6-byte command is answered with the running frame.
  driver.loadConfigResult = 0;
  m.Tick();
  EXPECT_EQ(console->Read(), console::NatRunningFrame());
  console->Send({0xFF, 0x00, 0x05, kCmdUrlReportOn, 0x00, 0x00});
  EXPECT_TRUE(PassUntil([&] { return m.UrlReport(); }));
  EXPECT_EQ(console->Read(), console::NatRunningFrame());

  // Restart: the threads end (the answer is the stopped frame) and the very
  // next idle wait ticks them up again, without waiting five seconds.
  console->Send({0xFF, 0x00, 0x05, kCmdRestart, 0x00, 0x00});
  ASSERT_TRUE(PassUntil([&] { return !m.ThreadsRunning(); }, 10, 0));
  EXPECT_EQ(console->Read().size(), 86u);
  EXPECT_TRUE(PassUntil([&] { return m.ThreadsRunning(); }, 3, 0));
  EXPECT_EQ(threads.starts, 2);
}

TEST_F(NatManagerTest, NewerConsoleReplacesTheOlder) {
  NatManager& m = Make();
  m.Start(0);
  auto first = Connect();
  ASSERT_EQ(m.ConsoleIndex(), 1u);
  ConsoleClient second(m.ControlPort());
  ASSERT_TRUE(second.connected());
  for (int i = 0; i < 5; ++i) m.RunPass(20);
  EXPECT_TRUE(first->ClosedByPeer());
  EXPECT_EQ(m.ConsoleIndex(), 1u);
  m.SendStatus();
  EXPECT_EQ(second.Read().size(), 86u);
}

TEST_F(NatManagerTest, ClosedConsoleIsForgotten) {
  NatManager& m = Make();
  m.Start(0);
  auto console = Connect();
  ASSERT_NE(m.ConsoleIndex(), 0u);
  console->Close();
  for (int i = 0; i < 5 && m.ConsoleIndex() != 0; ++i) m.RunPass(20);
  EXPECT_EQ(m.ConsoleIndex(), 0u);
}

TEST_F(NatManagerTest, DiagnosticLettersOnlyWhileThreadsRun) {
  std::vector<char> letters;
  NatManager& m = Make(NatHooks{.diagnostic = [&](char c, SocketServer&, unsigned) { letters.push_back(c); }});
  m.Start(0);
  auto console = Connect();
  console->Send({'t'});
  PassUntil([] { return false; }, 3);
  EXPECT_TRUE(letters.empty());
  driver.loadConfigResult = 0;
  m.Tick();
  console->Read();
  console->Send({'t'});
  EXPECT_TRUE(PassUntil([&] { return !letters.empty(); }));
  EXPECT_EQ(letters, std::vector<char>{'t'});
  // '~' asks for a driver reset and stops the threads.
  console->Send({'~'});
  EXPECT_TRUE(PassUntil([&] { return !m.ThreadsRunning(); }));
  m.Tick();
  EXPECT_EQ(driver.reopens, 1);
}

TEST_F(NatManagerTest, ShutdownSavesTheServerMacsAfterTheThreadsEnded) {
  driver.loadConfigResult = 0;
  bool threadsRanAtSave = true;
  int saves = 0;
  NatManager& m = Make(NatHooks{.saveServerMacs = [&] {
    ++saves;
    threadsRanAtSave = flags.Words().natThreadsRunning.load() != 0;
  }});
  m.Tick();
  ASSERT_TRUE(m.ThreadsRunning());
  EXPECT_EQ(saves, 0);
  manager.reset();
  EXPECT_EQ(saves, 1);
  EXPECT_FALSE(threadsRanAtSave);
  EXPECT_EQ(threads.joins, 1);
}

}  // namespace
}  // namespace zr::nat
