// The service thread's turns (reloads at each full and half hour, address
// re-reads) and the service body under the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "firewall/FirewallService.h"
#include "platform/events/NamedEvent.h"
#include "tests/firewall/FirewallTestKit.h"

namespace zr::fw {
namespace {

using test::FirewallTest;
using test::Rule;
using test::WeekTime;

class ServiceLoopTest : public FirewallTest {
 protected:
  ServiceLoop MakeLoop() {
    // The loop gets three hooks: one records posted messages, one reports whether an address
    // re-read is pending, and one records sleeps instead of sleeping.
    return ServiceLoop(clock, netlink,
                       {[this](uint32_t m) { posted.push_back(m); }, [this] { return pending; },
                        [this](int ms) { slept.push_back(ms); }});
  }
  std::vector<uint32_t> posted;
  std::vector<int> slept;
  bool pending = false;
};

// A reload is posted when the clock reads minute 0 or 30 at second 0, and only on the first turn
// that sees that second. Times such as 10:00:01 and 10:15 post nothing.
TEST_F(ServiceLoopTest, OneReloadAtEachFullAndHalfHour) {
  ServiceLoop loop = MakeLoop();
  struct Step {
    int hour, minute, second;
    bool reload;
  } steps[] = {
      {9, 59, 59, false}, {10, 0, 0, true},  {10, 0, 0, false},  // the same second seen again
      {10, 0, 1, false},  {10, 15, 0, false}, {10, 30, 0, true}, {10, 30, 0, false}, {11, 0, 0, true},
  };
  for (const Step& s : steps) {
    posted.clear();
    clock.SetNow(WeekTime(0, s.hour, s.minute, s.second));
    loop.Turn();
    EXPECT_EQ(posted, s.reload ? std::vector<uint32_t>{FW_MSG_RELOAD_RULES} : std::vector<uint32_t>{})
        << s.hour << ":" << s.minute << ":" << s.second;
  }
}

// Nothing is posted until the netlink fake reports a change. A change posts an address message and
// sleeps for 100 ms.
TEST_F(ServiceLoopTest, AddressChangesAndPendingReReads) {
  ServiceLoop loop = MakeLoop();
  loop.OpenWatch();
  loop.Turn();
  EXPECT_TRUE(posted.empty());
  netlink.NotifyChange();
  loop.Turn();
  EXPECT_EQ(posted, std::vector<uint32_t>{FW_MSG_ADDRESSES});
  EXPECT_EQ(slept, std::vector<int>{100});

  posted.clear();
  // While a re-read is pending, an address message goes out on every hundredth turn.
  pending = true;
  for (int turn = 3; turn <= 200; ++turn) loop.Turn();
  EXPECT_EQ(posted, (std::vector<uint32_t>{FW_MSG_ADDRESSES, FW_MSG_ADDRESSES}));  // turns 100 and 200
}

TEST_F(ServiceLoopTest, AHalfHourReloadPutsAScheduledRuleInForce) {
  console::Schedule afternoon;
  afternoon.name = "afternoon";
  // The week grid has 48 half-hour cells per day, so cell 29 of day 0 covers 14:30 to 14:59.
  afternoon.cells[0 * 48 + 29] = 1;  // Monday 14:30-14:59
  WriteSchedules({afternoon});
  WriteRules(1, {Rule(7, kKindTcp, true, false, "no telnet", "afternoon")});
  WriteQosIni("false");
  WriteQosRules(false, {});
  // The service starts at 14:29:58, outside the schedule, and at that point the LAN TCP table
  // holds one entry.
  clock.SetNow(WeekTime(0, 14, 29, 58));
  FirewallParts parts;
  parts.packet = &packet;
  parts.netlink = &netlink;
  parts.clock = &clock;
  parts.startLog = [](unsigned) {};
  parts.listenPort = 0;
  CMainThread main(parts, "VE Divezuzu Stop");
  ASSERT_TRUE(main.InitInstance());
  // Returns the entry count of the first LAN TCP table set since the calls were last cleared, or 0
  // if there was none.
  auto lanTcp = [this] {
    for (const auto& c : packet.CallsOf("SetFwRuleTable"))
      if (c.adapter == test::kLan && c.value == kKindTcp) return DecodeRuleTable(c.bytes)->entries.size();
    return size_t{0};
  };
  EXPECT_EQ(lanTcp(), 1u);
  ServiceLoop loop(clock, netlink, {[&main](uint32_t m) { main.Post(m); }, nullptr, [](int) {}});
  // Runs four turns from 14:29:58 to 14:30:01 and pumps the main thread after each. Calls are
  // cleared before every turn, so the reload at 14:30:00 leaves no table call behind by the end.
  for (int second = 58; second <= 61; ++second) {
    clock.SetNow(WeekTime(0, 14, 29, 0) + second);
    packet.ClearCalls();
    loop.Turn();
    while (main.Thread().Pending() > 0) main.PumpMessage(0);
  }
  // Only the turn at 14:30:00 reloaded.
  EXPECT_EQ(lanTcp(), 0u);
  // Posting a reload directly at 14:30:00 shows the table now also holds the scheduled rule: two
  // entries.
  clock.SetNow(WeekTime(0, 14, 30, 0));
  packet.ClearCalls();
  main.Post(FW_MSG_RELOAD_RULES);
  main.PumpMessage(0);
  EXPECT_EQ(lanTcp(), 2u);
  main.ExitInstance();
}

class FirewallServiceTest : public FirewallTest {
 protected:
  // Each service test gets its own run directory through ZR_RUN_DIR, an empty rule file, an empty
  // sending QoS file and shaping switched off.
  void SetUp() override {
    FirewallTest::SetUp();
    runDir = test::MakeTempDir();
    setenv("ZR_RUN_DIR", runDir.c_str(), 1);
    WriteRules(1, {});
    WriteQosIni("false");
    WriteQosRules(false, {});
  }
  void TearDown() override {
    unsetenv("ZR_RUN_DIR");
    FirewallTest::TearDown();
  }
  FirewallParts Parts() {
    FirewallParts parts;
    parts.packet = &packet;
    parts.netlink = &netlink;
    parts.clock = &clock;
    parts.startLog = [](unsigned) {};
    parts.listenPort = 0;
    return parts;
  }
  std::string runDir;
};

TEST_F(FirewallServiceTest, RunsUntilStoppedAndTakesItsRulesOutOnTheWay) {
  FirewallService service(Parts());
  service.SetStatusSender([](const ServiceStatusRecord&, const std::string&) { return 0; });
  // Run blocks, so it runs on another thread. The test waits up to 300 * 10 ms for the QoS rule
  // flag call as the sign that start-up has finished.
  auto run = std::async(std::launch::async, [&service] { return service.Run(0, nullptr); });
  for (int i = 0; i < 300 && packet.CallsOf("SetNewQosRuleFlag").empty(); ++i) usleep(10000);
  ASSERT_EQ(packet.CallsOf("SetNewQosRuleFlag").size(), 1u);
  EXPECT_EQ(service.StatusRecord().currentState, kServiceRunning);

  // A second instance refuses to run.
  FirewallService second(Parts());
  // A second instance using the same run directory returns 0 from Run and raises a notice.
  second.SetStatusSender([](const ServiceStatusRecord&, const std::string&) { return 0; });
  EXPECT_EQ(second.Run(0, nullptr), 0);
  ASSERT_FALSE(notices.notices.empty());
  EXPECT_EQ(notices.notices.back().text, "Firewall service already run!");

  // After Stop, the run must end within ten seconds, and the driver shutdown must be the last
  // library call.
  service.Stop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(packet.Names().back(), "FwExitInitialize");
}

TEST_F(FirewallServiceTest, ADriverThatCannotBeUsedStopsTheService) {
  // FwInitialize answering 0 means the driver cannot be used. Run then returns on its own and logs
  // error code 4.
  packet.SetResult("FwInitialize", 0);
  FirewallService service(Parts());
  service.SetStatusSender([](const ServiceStatusRecord&, const std::string&) { return 0; });
  auto run = std::async(std::launch::async, [&service] { return service.Run(0, nullptr); });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ErrorCodes(), std::vector<uint32_t>{4});
}

}  // namespace
}  // namespace zr::fw
