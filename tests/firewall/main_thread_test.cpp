// CMainThread: the start and exit sequences against the recording library,
// the failures that stop the service and those that do not, and the thread
// messages.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "firewall/MainThread.h"
#include "tests/firewall/FirewallTestKit.h"

namespace zr::fw {
namespace {

using test::FirewallTest;
using test::kLan;
using test::kWan1;
using test::kWan2;
using test::Rule;

class MainThreadTest : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    // The rules file holds a single TCP rule with id 1, and QoS starts switched off with an empty
    // QoS rule list, so every test begins from the same small start.
    WriteRules(1, {Rule(1, kKindTcp, true, true)});
    WriteQosIni("false");
    WriteQosRules(false, {});
  }
  FirewallParts Parts() {
    FirewallParts parts;
    parts.packet = &packet;
    parts.netlink = &netlink;
    parts.clock = &clock;
    // stops counts stop requests and logPorts records each port handed to startLog, so tests can
    // check the thread's effects on the service without a real one.
    parts.stopService = [this] { ++stops; };
    parts.startLog = [this](unsigned port) { logPorts.push_back(port); };
    // The pause hook does nothing, so no test waits on it.
    parts.pause = [](int) {};
    // Port 0 lets the console channel take any free port; Console reads the chosen one back
    // through ListeningPort.
    parts.listenPort = 0;
    return parts;
  }
  std::unique_ptr<CMainThread> Make() { return std::make_unique<CMainThread>(Parts(), "VE Divezuzu Stop"); }
  // Sends one frame to the channel and turns the thread until it is quiet.
  void Console(CMainThread& main, std::vector<uint8_t> frame) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(main.ListeningPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // Pumps until the thread has nothing pending, then pumps once more so the new connection is
    // taken before the frame is sent; five short pumps afterwards give it time to read and act on
    // the frame.
    while (main.PumpMessage(100) && main.Thread().Pending() > 0) {
    }
    main.PumpMessage(100);
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    for (int i = 0; i < 5; ++i) main.PumpMessage(50);
    ::close(fd);
  }
  int stops = 0;
  std::vector<unsigned> logPorts;
};

TEST_F(MainThreadTest, StartSequence) {
  auto main = Make();
  ASSERT_TRUE(main->InitInstance());
  std::vector<std::string> names = packet.Names();
  // Gives the index of the first call with that name, or names.size() when it is absent, so a
  // missing call makes the order checks below fail.
  auto at = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  EXPECT_EQ(names.front(), "FwInitialize");
  EXPECT_LT(at("FwInitialize"), at("SetFwRuleTable"));
  EXPECT_LT(at("SetFwRuleTable"), at("SetAdapterIPAddress"));
  EXPECT_LT(at("SetAdapterIPAddress"), at("SetFwReadLogTimeOut"));
  EXPECT_LT(at("SetFwReadLogTimeOut"), at("PacketSetReadFwLogPacketCallback"));
  EXPECT_LT(at("PacketSetReadFwLogPacketCallback"), at("ClearServiceRule"));  // the QoS load
  EXPECT_EQ(names.back(), "SetNewQosRuleFlag");
  // The log read timeout goes in as 500 and the new-QoS flag as 1; nine rule tables are set for
  // the one rule file.
  EXPECT_EQ(packet.CallsOf("SetFwReadLogTimeOut")[0].value, 500u);
  EXPECT_EQ(packet.CallsOf("SetNewQosRuleFlag")[0].value, 1u);
  EXPECT_EQ(packet.CallsOf("SetFwRuleTable").size(), 9u);
  EXPECT_TRUE(packet.HasCallback());
  EXPECT_EQ(main->ServiceName(), "Firewall");
  // 964 and 1965 are what the thread arrives at from the kit's ini; PortSettings shows the same
  // values are the fallback for a bad control port.
  EXPECT_EQ(main->ControlPort(), 964);
  EXPECT_EQ(logPorts, std::vector<unsigned>{1965});
  EXPECT_EQ(ErrorCodes(), (std::vector<uint32_t>{111, 111}));  // the QoS load's traces, one per line
  EXPECT_EQ(stops, 0);

  // The callback the library got words hits from the rules in force.
  std::array<uint8_t, kRuleHitReportSize> hit{};
  EncodeRuleHitReport(RuleHitReport{1, kKindTcp, 2, 1, 1, 2, 3, 4}, hit);
  EXPECT_EQ(packet.Report(hit), 0u);
  EXPECT_TRUE(log->Contains("TCP rule rule become effective"));

  packet.ClearCalls();
  // Exit clears the tables of all three adapters inside one rule update, then the service rules,
  // then drops the log callback, and shuts the library down last.
  main->ExitInstance();
  EXPECT_EQ(packet.Names(),
            (std::vector<std::string>{"BeginRuleUpdate", "ClearFwRuleTable", "ClearFwRuleTable", "ClearFwRuleTable",
                                      "EndRuleUpdate", "ClearServiceRule", "PacketSetReadFwLogPacketCallback",
                                      "FwExitInitialize"}));
  auto clears = packet.CallsOf("ClearFwRuleTable");
  EXPECT_EQ(clears[0].adapter, kLan);
  EXPECT_EQ(clears[1].adapter, kWan1);
  EXPECT_EQ(clears[2].adapter, kWan2);
  EXPECT_EQ(clears[0].value, 3u);
  EXPECT_FALSE(packet.HasCallback());
}

TEST_F(MainThreadTest, PortSettings) {
  struct Case {
    const char* fwport;  // nullptr: missing
    const char* logPort;
    uint16_t port;
    unsigned log;
    bool error15;
  } cases[] = {
      {"0", "1965", 964, 1965, true},      {"70000", "1965", 964, 1965, true}, {nullptr, "1965", 964, 1965, true},
      {"1964", "65535", 1964, 0, false},   {"1964", "0", 1964, 0, false},      {"1964", "65534", 1964, 65534, false},
  };
  for (const Case& c : cases) {
    // Each case starts with an empty error log and port list, so it sees only its own start.
    ClearErrorLog();
    logPorts.clear();
    if (c.fwport) {
      Set("ServicePort", "Fwport", c.fwport);
    } else {
      Unset("ServicePort", "Fwport");
    }
    Set("ServicePort", "LogsUDPPort", c.logPort);
    WriteIni();
    auto main = Make();
    ASSERT_TRUE(main->InitInstance());
    EXPECT_EQ(main->ControlPort(), c.port) << (c.fwport ? c.fwport : "missing");
    EXPECT_EQ(logPorts, std::vector<unsigned>{c.log});
    if (c.error15) {
      EXPECT_EQ(Failures(), std::vector<uint32_t>{15});
      EXPECT_NE(ErrorLines()[0].find("file name:MainThread"), std::string::npos);
    } else {
      EXPECT_TRUE(Failures().empty());
    }
    // Exiting each time lets the next case's thread start against a library that has been shut
    // down.
    main->ExitInstance();
  }
}

TEST_F(MainThreadTest, FailuresThatStopTheServiceAndThoseThatDoNot) {
  {
    // The stop count adds up across the blocks: 1 after the driver failure, still 1 after the
    // registry failure, 2 after the adapter failure.
    packet.SetResult("FwInitialize", 0);
    auto main = Make();
    EXPECT_FALSE(main->InitInstance());
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(ErrorCodes(), std::vector<uint32_t>{4});
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].caption, "VEDivezuzu");
    EXPECT_NE(notices.notices[0].text.find("Firewall driver can't be load"), std::string::npos);
    packet.SetResult("FwInitialize", 1);
  }
  {
    ClearErrorLog();
    registry.FailWith(MakeError(EIO, "no registry"));
    auto main = Make();
    EXPECT_FALSE(main->InitInstance());
    EXPECT_EQ(stops, 1);  // the service keeps running without its worker
    EXPECT_EQ(ErrorCodes(), std::vector<uint32_t>{5});
    registry.ClearFailure();
  }
  {
    ClearErrorLog();
    // Replaces the kit's adapters with one unknown entry, so the start fails with 22 and asks for
    // a stop.
    packet.SetAdapters({{9, {2, 9, 9, 9, 9, 9}, "other"}});
    auto main = Make();
    EXPECT_FALSE(main->InitInstance());
    EXPECT_EQ(stops, 2);
    EXPECT_EQ(ErrorCodes(), std::vector<uint32_t>{22});
    EXPECT_TRUE(log->Contains("Firewall workd abnormality"));
  }
}

TEST_F(MainThreadTest, FailuresThatTheStartGoesOnAfter) {
  ::unlink((dir + "FWFilterFile1.rul").c_str());
  ::unlink((dir + "GQosRule.rul").c_str());
  // The callback registration result of 0 also applies to the callback removal at exit, which is
  // why each exit below logs 99.
  packet.SetResult("PacketSetReadFwLogPacketCallback", 0);
  auto main = Make();
  ASSERT_TRUE(main->InitInstance());
  // With no rules file no table is set, and the start still succeeds despite the three failures.
  EXPECT_EQ(ErrorCodes(), (std::vector<uint32_t>{1, 3, 99, 3}));
  EXPECT_TRUE(packet.CallsOf("SetFwRuleTable").empty());
  packet.ClearCalls();
  ClearErrorLog();
  main->ExitInstance();
  EXPECT_EQ(ErrorCodes(), std::vector<uint32_t>{99});
  packet.SetResult("FwExitInitialize", 0);
  ClearErrorLog();
  main->ExitInstance();
  EXPECT_EQ(ErrorCodes(), (std::vector<uint32_t>{99, 100}));
}

TEST_F(MainThreadTest, MessagesAndConsoleCommands) {
  auto main = Make();
  ASSERT_TRUE(main->InitInstance());
  packet.ClearCalls();
  main->Post(FW_MSG_RELOAD_RULES);
  EXPECT_TRUE(main->PumpMessage(100));
  EXPECT_EQ(packet.CallsOf("SetFwRuleTable").size(), 9u);

  packet.ClearCalls();
  // The address message sets only the LAN address, and an address update stays pending afterwards.
  main->Post(FW_MSG_ADDRESSES);
  EXPECT_TRUE(main->PumpMessage(100));
  EXPECT_EQ(packet.CallsOf("SetAdapterIPAddress").size(), 1u);  // unchanged: the LAN only
  EXPECT_TRUE(main->AddressesPending());

  packet.ClearCalls();
  // The frames differ only in their fourth byte; the expectations show 0x02 reloads the rules,
  // 0x10 reloads QoS and 0x03 logs error 5.
  Console(*main, {0xFF, 0x00, 0x04, 0x02, 0, 0});
  EXPECT_EQ(packet.CallsOf("SetFwRuleTable").size(), 9u);

  packet.ClearCalls();
  // QoS is turned on while its rule file is removed, so the QoS load fails.
  WriteQosIni("true");
  ::unlink((dir + "GQosRule.rul").c_str());
  Console(*main, {0xFF, 0x00, 0x04, 0x10, 0, 0});
  EXPECT_EQ(Failures(), std::vector<uint32_t>{3});  // LoadQos result 3, from MainThread

  ClearErrorLog();
  Console(*main, {0xFF, 0x00, 0x04, 0x03, 0, 0});
  EXPECT_EQ(ErrorCodes(), std::vector<uint32_t>{5});

  main->PostQuit();
  // After PostQuit, PumpMessage returns false, which is what ends a message loop.
  EXPECT_FALSE(main->PumpMessage(100));
  main->ExitInstance();
}

TEST_F(MainThreadTest, RunsOnItsOwnThreadUntilQuit) {
  auto main = Make();
  ASSERT_TRUE(main->Start());
  // Polls for up to 200 × 10 ms = 2 s until the last start call, SetNewQosRuleFlag, is seen.
  for (int i = 0; i < 200 && packet.CallsOf("SetNewQosRuleFlag").empty(); ++i) usleep(10000);
  ASSERT_EQ(packet.CallsOf("SetNewQosRuleFlag").size(), 1u);
  main->PostQuit();
  EXPECT_TRUE(main->WaitEnd(5000));
  // The thread runs its own exit when it quits, so the library's last call is FwExitInitialize.
  EXPECT_EQ(packet.Names().back(), "FwExitInitialize");
}

}  // namespace
}  // namespace zr::fw
