// Rule hits become log lines named after the rule; a short memory keeps
// repeats out.
#include <gtest/gtest.h>

#include "firewall/RuleHitLog.h"
#include "tests/firewall/FirewallTestKit.h"

namespace zr::fw {
namespace {

using test::FirewallTest;
using test::Ip;
using test::Rule;

// Joins the encoded reports into one buffer, the form OnRuleHits receives them in.
std::vector<uint8_t> Reports(std::initializer_list<RuleHitReport> reports) {
  std::vector<uint8_t> bytes;
  for (const RuleHitReport& r : reports) {
    std::array<uint8_t, kRuleHitReportSize> one{};
    EncodeRuleHitReport(r, one);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

RuleHitReport Hit(uint32_t rule, uint16_t sourcePort, uint8_t kind = kKindTcp) {
  return RuleHitReport{0, kind, 3, rule, Ip("192.0.2.10"), Ip("198.51.100.1"), sourcePort, 23};
}

class RuleHitLogTest : public FirewallTest {
 protected:
  void SetUp() override {
    // Installs three rules, one per kind, under ids 7, 8 and 9, so hits on them can be named in
    // the log lines.
    FirewallTest::SetUp();
    std::array<RuleMaps::Map, kKinds> m;
    auto telnet = Rule(7, kKindTcp, true, false, "no telnet");
    telnet.description = "telnet is off";
    m[kKindTcp][7] = telnet;
    auto dns = Rule(8, kKindUdp, false, true, "dns");
    dns.description = "answers";
    m[kKindUdp][8] = dns;
    auto ping = Rule(9, kKindIcmp, true, true, "ping");
    ping.description = "echo";
    m[kKindIcmp][9] = ping;
    maps.Replace(std::move(m));
  }
  uint32_t Call(const std::vector<uint8_t>& bytes) { return hits.OnRuleHits(bytes); }
  RuleMaps maps;
  // Uses the fixture's clock, which the tests advance to age entries out of the repeat memory.
  RuleHitLog hits{maps, clock};
};

// Each kind has its own wording. TCP and UDP lines end with ports, ICMP lines with type and code,
// and the action reads Rejected or Passed from the rule. Every frame goes to module 3 at level 1.
TEST_F(RuleHitLogTest, TheLinesOfTheThreeKinds) {
  EXPECT_EQ(Call(Reports({Hit(7, 40000)})), 0u);
  EXPECT_EQ(Call(Reports({RuleHitReport{1, kKindUdp, 3, 8, Ip("198.51.100.53"), Ip("198.51.100.2"), 53, 50001}})), 0u);
  EXPECT_EQ(Call(Reports({RuleHitReport{1, kKindIcmp, 2, 9, Ip("192.0.2.11"), Ip("192.0.2.1"), 8, 0}})), 0u);
  auto texts = LogTexts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0],
            "TCP rule no telnet become effective,rule description telnet is off ,this IP packet will be: Rejected,"
            "Source  IP address:192.0.2.10,destination IP address:198.51.100.1,Source Port:40000,destination port:23\r\n");
  EXPECT_EQ(texts[1],
            "UDP rule dns become effective,rule description answers ,this IP packet will be: Passed,"
            "Source  IP address:198.51.100.53,destination IP address:198.51.100.2,Source Port:53,destination port:50001\r\n");
  EXPECT_EQ(texts[2],
            "ICMP rule ping become effective,rule description echo ,this IP Packet will be:Passed,"
            "Source IP address:192.0.2.11,destination IP address:192.0.2.1,ICMP tyep:0x8,ICMP code=0x0\r\n");
  for (const auto& f : log->Frames()) {
    EXPECT_EQ(f.module, 3);
    EXPECT_EQ(f.level, 1);
  }
}

TEST_F(RuleHitLogTest, TypeInDecimalAfter0xAndCodeInHex) {
  // The source port carries the ICMP type in its low byte and the code in its high byte. Type 11
  // is printed in decimal after "0x", and code 12 in hex as "c".
  Call(Reports({RuleHitReport{0, kKindIcmp, 2, 9, 1, 2, static_cast<uint16_t>(11 | (12 << 8)), 0}}));
  ASSERT_EQ(LogTexts().size(), 1u);
  EXPECT_NE(LogTexts()[0].find("ICMP tyep:0x11,ICMP code=0xc"), std::string::npos);
}

TEST_F(RuleHitLogTest, ARuleNoLongerInForceIsAnEmptyRejectingRule) {
  // Rule 4242 is not in the map, so its line has an empty name and description and reads Rejected.
  Call(Reports({Hit(4242, 1)}));
  ASSERT_EQ(LogTexts().size(), 1u);
  EXPECT_EQ(LogTexts()[0].rfind("TCP rule  become effective,rule description  ,this IP packet will be: Rejected,", 0),
            0u);
  Call(Reports({RuleHitReport{0, 3, 0, 7, 1, 2, 3, 4}}));  // a kind without a line
  EXPECT_EQ(LogTexts().size(), 1u);
}

// OnRuleHits returns 1 when it drops a call as a repeat. One second after the first hit the same
// report is dropped; six seconds after, it is logged again.
TEST_F(RuleHitLogTest, RepeatsWithinFiveSecondsAreDropped) {
  auto a = Reports({Hit(7, 1)});
  EXPECT_EQ(Call(a), 0u);
  clock.Advance(1000);
  EXPECT_EQ(Call(a), 1u);
  clock.Advance(5000);  // 6 s after the first
  EXPECT_EQ(Call(a), 0u);
  EXPECT_EQ(LogTexts().size(), 2u);
}

TEST_F(RuleHitLogTest, TheMemoryHoldsThree) {
  // After ports 1 to 4 the memory holds 2, 3 and 4. So port 1 is new again and is logged, while
  // port 4 is still a repeat.
  for (uint16_t port : {1, 2, 3, 4}) EXPECT_EQ(Call(Reports({Hit(7, port)})), 0u);
  EXPECT_EQ(Call(Reports({Hit(7, 1)})), 0u);  // 1 left the memory when 4 came
  EXPECT_EQ(Call(Reports({Hit(7, 4)})), 1u);
  EXPECT_EQ(LogTexts().size(), 5u);
}

// Only the first report in a buffer is checked for repeats, and that check decides for the whole
// call.
TEST_F(RuleHitLogTest, OnlyTheFirstReportOfACallIsCompared) {
  Call(Reports({Hit(7, 1)}));
  EXPECT_EQ(Call(Reports({Hit(7, 1), Hit(8, 2, kKindUdp)})), 1u);  // neither is logged
  EXPECT_EQ(Call(Reports({Hit(8, 2, kKindUdp), Hit(7, 1)})), 0u);  // both are
  EXPECT_EQ(LogTexts().size(), 3u);
}

TEST_F(RuleHitLogTest, LengthsThatAreNoWholeReports) {
  auto two = Reports({Hit(7, 1), Hit(7, 2)});
  // 30 bytes are not a whole number of 20-byte reports, so error code 35 is logged and the call
  // returns 0. An empty buffer logs nothing.
  EXPECT_EQ(hits.OnRuleHits(std::span(two).first(30)), 0u);
  EXPECT_EQ(ErrorCodes(), std::vector<uint32_t>{35});
  EXPECT_EQ(hits.OnRuleHits({}), 0u);
  EXPECT_EQ(ErrorCodes().size(), 1u);
  // Neither changed the memory: the report is new.
  EXPECT_EQ(Call(Reports({Hit(7, 1)})), 0u);
  EXPECT_EQ(LogTexts().size(), 2u);  // the error line, then the hit
}

}  // namespace
}  // namespace zr::fw
