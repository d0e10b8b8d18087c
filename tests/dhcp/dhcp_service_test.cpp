// LanDhcp's service body: Run, the CMainThread's start and stop routines,
// their notices and log lines, and the stop event that ends it all.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "dhcp/DhcpService.h"
#include "dhcp/DhcpStrings.h"
#include "platform/log/fake_log_sink.h"
#include "platform/notify/fake_notifier.h"
#include "platform/registry/fake_registry.h"
#include "tests/dhcp/DhcpTestKit.h"

namespace zr::dhcp {
namespace {

// The start routine's log client lives as long as the service runs; its
// lines go on to a sink the test keeps.
class ForwardSink final : public LogSink {
 public:
  // Holds only a reference, so the FakeLogSink given here must outlive every client that makeLog
  // builds; the fixture's `log` member is that target.
  explicit ForwardSink(FakeLogSink& to) : to_(to) {}
  // Hands each frame on unchanged, so assertions on `log` see exactly what the service's client
  // sent.
  void Send(const void* data, size_t length) override { to_.Send(data, length); }

 private:
  FakeLogSink& to_;
};

using test::ConsoleFiles;
using test::Ip;
using test::MacOf;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives each test a fresh temporary run directory, replacing any earlier value (third argument
    // 1); TearDown unsets it.
    setenv("ZR_RUN_DIR", (test::MakeTempDir() + "/run").c_str(), 1);
    // Installs the fakes for the whole process; TearDown sets both back to null, so one test's
    // registry and notifier never reach the next.
    SetProcessRegistry(&registry);
    SetProcessNotifier(&notices);
    // English is forced so the notice text compared in the failed-start test matches.
    SetUserLanguage(Language::English);
    netlink.interfaces.push_back(FakeNetlink::Ethernet(3, "lan0", MacOf(1, 0x0a), {{"192.0.2.1", 24}}));
    parts.server.clock = &clock;
    parts.server.timer = &timer;
    parts.server.messager = &messager;
    parts.server.netlink = &netlink;
    // Every call hands the server a new fake probe, and openSocket returns a fake socket, so the
    // server gets fakes in place of real probes and sockets.
    parts.server.makeProbe = [] { return std::make_unique<FakeArpProbe>(); };
    parts.server.openSocket = [](const LanLink&, uint16_t, SocketStep&) -> Result<std::unique_ptr<DhcpSocket>> {
      return std::unique_ptr<DhcpSocket>(std::make_unique<FakeDhcpSocket>());
    };
    parts.readControlPort = [] { return uint16_t{0}; };
    // The service's log client gets a sink that forwards to `log`, which is how the tests see
    // "DHCP Start!" and "DHCP End!".
    parts.makeLog = [this] {
      auto client = std::make_unique<LogRelayClient>();
      client->SetSink(std::make_unique<ForwardSink>(log));
      return client;
    };
    ResetLogSiteGate();
  }
  void TearDown() override {
    SetProcessRegistry(nullptr);
    SetProcessNotifier(nullptr);
    ResetUserLanguage();
    unsetenv("ZR_RUN_DIR");
  }
  void PointRegistryAt(const std::string& dir) {
    // No separator is added when joining, so `dir` must already end in one; a failed ASSERT here
    // only leaves this helper, and the calling test goes on.
    ASSERT_TRUE(registry.SetValue(kConsoleKey, "inipath", RegValue::String(dir + "ZRCtrl.ini")));
  }
  // Runs the service body; Run must come back within the bound.
  std::future<int> RunService(LanDhcpService& service) {
    // The lambda captures the service by reference; the future, declared after the service, is
    // destroyed first, and an async future's destructor waits for Run to end.
    return std::async(std::launch::async, [&service] { return service.Run(0, nullptr); });
  }

  FakeRegistry registry;
  FakeNotifier notices;
  test::SharedClock clock;
  // Timer and messager share the test clock, which is declared before them and so is built first.
  CTimer timer{clock};
  CMessager messager{clock};
  FakeNetlink netlink;
  DhcpServiceParts parts;
  FakeLogSink log;
};

TEST_F(ServiceTest, FailedStartEndsTheServiceWithItsNotice) {
  LanDhcpService service(parts);  // no inipath in the registry
  auto run = RunService(service);
  // A ten-second bound turns a hang into a test failure instead of a blocked run.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_FALSE(notices.notices.empty());
  EXPECT_EQ(notices.notices[0].caption, "DHCP");
  EXPECT_EQ(notices.notices[0].text, "Read the information of register failed");
  EXPECT_EQ(notices.notices[0].icon, kIconStop);
  EXPECT_TRUE(log.Contains("DHCP End!")) << "the stop routine runs after a failed start";
  // A failed start never reaches the start routine's last log line.
  EXPECT_FALSE(log.Contains("DHCP Start!"));
}

TEST_F(ServiceTest, ServerFailureAlsoEndsTheService) {
  ConsoleFiles files;
  files.ranges = {{Ip("192.0.2.100"), Ip("192.0.2.110")}};
  // With writeRange off, the expected notice is the range-file failure, loaded through DhcpStrings
  // so it follows the language set in SetUp.
  files.writeRange = false;
  PointRegistryAt(files.Write());
  LanDhcpService service(parts);
  auto run = RunService(service);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_FALSE(notices.notices.empty());
  // Only the last notice is checked, not the first.
  EXPECT_EQ(notices.notices.back().text, DhcpStrings().Load(kStrRangeFileFailed));
}

TEST_F(ServiceTest, StartsServesAndStopsOnItsStopEvent) {
  ConsoleFiles files;
  files.ranges = {{Ip("192.0.2.100"), Ip("192.0.2.110")}};
  PointRegistryAt(files.Write());
  LanDhcpService service(parts);
  auto run = RunService(service);
  // The start routine logs its last line once everything runs.
  for (int i = 0; i < 500 && !log.Contains("DHCP Start!"); ++i) {
    // Up to 500 polls of 10 ms, about five seconds in all.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(log.Contains("DHCP Start!"));
  EXPECT_TRUE(timer.Running()) << "the start routine starts the timer thread";
  // Still running 100 ms later: Run blocks until its stop event.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Stop is called from the test thread; Run then runs the stop routine and returns.
  service.Stop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(log.Contains("DHCP End!"));
  // A clean start and stop leave no notice at all.
  EXPECT_TRUE(notices.notices.empty());
  // Every frame written during the run carries the DHCP module tag.
  for (const LogFrame& f : log.Frames()) EXPECT_EQ(f.module, kModuleDhcp);
}

}  // namespace
}  // namespace zr::dhcp
