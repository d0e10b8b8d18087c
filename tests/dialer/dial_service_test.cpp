/*
 * Tests the line dial service against a fake registry, notifier, remote access and service
 * manager. The fixture gives each test a fresh temporary directory, exported as ZR_RUN_DIR. It
 * also builds the service's parts so that debug lines are collected and dial attempts can be
 * observed. Tests that run the service call Run on a second thread and wait for its named events
 * to appear. They then check that it returns within a second of being stopped. The tests cover the
 * single-instance check, stopping through a second instance's "-e" option, and installation.
 */
#include "dialer/DialService.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/events/NamedEvent.h"
#include "platform/notify/fake_notifier.h"
#include "platform/ras/fake_remote_access.h"
#include "platform/registry/fake_registry.h"
#include "platform/svcmgr/fake_service_manager.h"

namespace zr::dial {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DialServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr_dialsvc_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    // The last argument overwrites any inherited value, so the service under test uses this test's
    // own directory.
    setenv("ZR_RUN_DIR", (dir + "/run").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZR_RUN_DIR");
    fs::remove_all(dir);
  }
  DialServiceParts Parts() {
    DialServiceParts parts;
    parts.dial.registry = &registry;
    parts.dial.notifier = &notices;
    parts.dial.clock = &ProcessClock();
    parts.dial.keyText = [] { return Result<std::string>(std::string("k3yText!")); };
    parts.dial.debugOutput = [this](const std::string& line) { lines.push_back(line); };
    parts.dial.pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    // A new fake is made on each call and copies hanging as it is at that moment, so tests must
    // set hanging before constructing the service.
    parts.makeRemoteAccess = [this] {
      auto ras = std::make_unique<FakeRemoteAccess>();
      ras->hangingDials = hanging;
      // This runs on the service's thread, which is why dialing is atomic.
      ras->onDial = [this](const RasDialParams&) { dialing = true; };
      return std::unique_ptr<RemoteAccess>(std::move(ras));
    };
    return parts;
  }
  bool Exists(const char* event) { return OpenNamedEvent(event).ok(); }
  bool WaitFor(const char* event) {
    // 500 tries 10 ms apart give an event up to about 5 seconds to appear.
    for (int i = 0; i < 500; ++i) {
      if (Exists(event)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string dir;
  FakeRegistry registry;
  FakeNotifier notices;
  std::vector<std::string> lines;
  std::set<std::string> hanging;
  std::atomic<bool> dialing{false};
};

TEST_F(DialServiceTest, OneInstanceRunsWithItsEventsUntilStopped) {
  LineDialService service(Parts());
  // Run blocks until it is stopped, so it runs on its own thread while the test inspects the named
  // events.
  auto run = std::async(std::launch::async, [&] { return service.Run(0, nullptr); });
  ASSERT_TRUE(WaitFor("ZR LineAutoDial Stop"));
  EXPECT_TRUE(WaitFor("Global\\kdp"));

  LineDialService second(Parts());
  FakeNotifier secondNotices;
  second.SetNotifier(&secondNotices);
  // A second instance finds the first one's events, shows one warning and returns 0 without
  // running.
  EXPECT_EQ(second.Run(0, nullptr), 0);
  ASSERT_EQ(secondNotices.notices.size(), 1u);
  EXPECT_EQ(secondNotices.notices[0].caption, "ZR LineAutoDial");
  EXPECT_EQ(secondNotices.notices[0].text, "This app instance has exists!");
  EXPECT_EQ(secondNotices.notices[0].icon, kIconWarning);

  service.Stop();
  ASSERT_EQ(run.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  // Both events are gone once the first instance has returned.
  EXPECT_FALSE(Exists("ZR LineAutoDial Stop"));
  EXPECT_FALSE(Exists("Global\\kdp"));
}

TEST_F(DialServiceTest, DashEEndsTheRunningInstanceWithinASecondEvenWhileADialWaits) {
  ASSERT_TRUE(registry.SetValue(kDialKey, "AutoDial", RegValue::Dword(1)));
  ASSERT_TRUE(registry.SetValue(kDialKey, "dial0", RegValue::String("isp1")));
  // Dials to isp1 hang, so the service is stuck inside a dial when the stop request arrives.
  hanging = {"isp1"};
  LineDialService service(Parts());
  auto run = std::async(std::launch::async, [&] { return service.Run(0, nullptr); });
  ASSERT_TRUE(WaitFor("ZR LineAutoDial Stop"));
  // The first pass (at the 2-second beat) begins its dial, which waits.
  for (int i = 0; i < 500 && !dialing; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(dialing);

  LineDialService other(Parts());
  char prog[] = "LineDialSvc", e[] = "-e";
  char* argv[] = {prog, e, nullptr};
  // The "-e" option signals the running instance and returns kExitStopRequested instead of
  // starting a service.
  EXPECT_EQ(other.ParseCommandLine(2, argv), kExitStopRequested);
  ASSERT_EQ(run.wait_for(1s), std::future_status::ready);
  // The hung dial ends with an error, and that error is the only debug line written.
  EXPECT_THAT(lines, ::testing::ElementsAre(::testing::StartsWith("dial [isp1] err:")));
}

TEST_F(DialServiceTest, InstallShowsItsOutcomeAndTheUnitLeavesPppdRunning) {
  FakeServiceManager manager;
  FakeRegistry hostRegistry;
  LineDialService service(Parts(), &manager, &hostRegistry);
  service.SetNotifier(&notices);
  // Install returns 1 here and registers a unit that is marked to kill only its main process.
  EXPECT_EQ(service.Install(), 1);
  ASSERT_EQ(manager.units.count("zr-linedial"), 1u);
  EXPECT_TRUE(manager.units["zr-linedial"].killMainProcessOnly);
  EXPECT_EQ(manager.units["zr-linedial"].description, "ZR LineAutoDial 1.0");
  ASSERT_FALSE(notices.notices.empty());
  EXPECT_EQ(notices.notices.back().text, "ZR LineAutoDial 1.0 installed.\n");
}

}  // namespace
}  // namespace zr::dial
