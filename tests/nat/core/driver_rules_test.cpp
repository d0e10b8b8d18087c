/*
 * Checks how LoadDriverRuleTables turns the link's bindings and capture rule arrays into binary
 * rule tables, and how CompileRuleTables turns those tables into Linux queue rules. Each table is
 * a 12-byte header followed by 36-byte entries. The header holds a little-endian adapter, a kind
 * byte, three zero bytes and a little-endian entry count, and ParseRuleTable reads that layout
 * back. The fixture puts the bindings on a fake link. The tests then compare the tables the link
 * recorded as hex text, as parsed entries, or after compiling.
 */
#include "nat/core/DriverRules.h"

#include <gtest/gtest.h>

#include <sstream>

#include "nat/core/DriverLinkLinux.h"
#include "nat/core/fake_driver_link.h"
#include "tests/nat/core/record_builder.h"

namespace zr::nat {
namespace {

// Tables compared as hex text, 36 bytes to a line after the header, so a
// difference shows where it is.
std::string HexText(const std::vector<uint8_t>& bytes) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    snprintf(b, sizeof b, "%02x", bytes[i]);
    out += b;
    // A newline ends the 12-byte header (byte index 11) and then each 36-byte entry (indices 47,
    // 83 and on); every other byte is followed by a space.
    out += (i + 1 == 12 || (i >= 12 && (i - 11) % 36 == 0)) ? '\n' : ' ';
  }
  return out;
}
// Reads whitespace-separated hex bytes and formats them with HexText, so expected text may be
// spaced freely and still compares line by line.
std::string Hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return HexText(out);
}

// LAN 192.0.2.1/24 on adapter 2; line 1 198.51.100.12 on adapter 3, line 2
// 203.0.113.9 on adapter 4, line 3 enabled but not bound.
class RuleTableTest : public ::testing::Test {
 protected:
  RuleTableTest() {
    LineBindings& b = driver.Bindings();
    b.lanAdapter = 2;
    b.lanBoundIp = 0xC0000201;
    b.lanBoundMask = 0xFFFFFF00;
    b.lineAdapter[0] = 3;
    b.lineIp[0] = test::Ip("198.51.100.12");
    b.lineAdapter[1] = 4;
    b.lineIp[1] = test::Ip("203.0.113.9");
    driver.Settings().lineEnabled = {1, 1, 1, 0};
  }
  FakeDriverLink driver;
};

TEST_F(RuleTableTest, DefaultSequenceGoldenBytes) {
  DriverRuleArrays rules;
  // A dnsRule of 1 adds the DNS relay entries to the UDP tables.
  rules.dnsRule = 1;
  LoadDriverRuleTables(driver, rules);

  struct Header {
    uint32_t adapter;
    uint8_t kind;
    uint32_t count;
  };
  // Eleven tables in a fixed order: ICMP for the LAN and each usable line, then TCP and then UDP
  // for the LAN and each enabled line.
  const Header headers[] = {
      {2, 2, 1}, {3, 2, 1}, {4, 2, 1},                              // ICMP: LAN, then each usable line
      {2, 0, 2}, {3, 0, 2}, {4, 0, 2}, {kNoAdapter, 0, 2},         // TCP: LAN, then each enabled line
      {2, 1, 4}, {3, 1, 4}, {4, 1, 4}, {kNoAdapter, 1, 4},         // UDP, with the DNS relay entries
  };
  ASSERT_EQ(driver.ruleTables.size(), std::size(headers));
  for (size_t i = 0; i < std::size(headers); ++i) {
    SCOPED_TRACE(i);
    const auto& t = driver.ruleTables[i];
    // Each table is exactly its header plus 36 bytes per entry.
    ASSERT_EQ(t.size(), 12 + 36 * headers[i].count);
    EXPECT_EQ(LoadLe32(t.data()), headers[i].adapter);
    EXPECT_EQ(t[4], headers[i].kind);
    // The three bytes after the kind must be zero in every table.
    EXPECT_EQ(t[5] | t[6] | t[7], 0);
    EXPECT_EQ(LoadLe32(t.data() + 8), headers[i].count);
  }

  // The golden strings are reused entries: the LAN tables repeat fromLan once per usable line, and
  // each line's tables hold an entry for every line's address.
  EXPECT_EQ(HexText(driver.ruleTables[0]), Hex("02 00 00 00  02 00 00 00  01 00 00 00"
                                      " 00 02 00 c0  00 ff ff ff  01 00 00 00"
                                      " 00 02 00 c0  00 ff ff ff  00 14 14 00"
                                      " 00 00 ff ff  00 00 00 00  00 00 00 00"));
  EXPECT_EQ(HexText(driver.ruleTables[1]), Hex("03 00 00 00  02 00 00 00  01 00 00 00"
                                      " 00 00 00 00  00 00 00 00  00 00 00 00"
                                      " 0c 64 33 c6  ff ff ff ff  01 00 00 00"
                                      " 50 c3 37 c7  00 00 00 00  00 00 00 00"));
  const std::string fromLan =
      " 07 00 00 00  00 02 00 c0  00 ff ff ff  01 00 00 00  00 02 00 c0  00 ff ff ff"
      " 00 00  00 00 ff ff  00 00 ff ff  00 00";
  EXPECT_EQ(HexText(driver.ruleTables[3]), Hex("02 00 00 00  00 00 00 00  02 00 00 00" + fromLan + fromLan));
  const std::string line1Tcp =
      " 07 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  0c 64 33 c6  ff ff ff ff"
      " 01 00  50 c3 5f ea  00 00 ff ff  00 00";
  const std::string line2Tcp =
      " 07 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  09 71 00 cb  ff ff ff ff"
      " 01 00  50 c3 5f ea  00 00 ff ff  00 00";
  EXPECT_EQ(HexText(driver.ruleTables[4]), Hex("03 00 00 00  00 00 00 00  02 00 00 00" + line1Tcp + line2Tcp));

  // The UDP tables of the lines: the line-side entries over the first
  // positions, the LAN side's relay and LAN entries left behind them.
  const std::string dns =
      " 07 00 00 00  00 02 00 c0  00 ff ff ff  00 00 00 00  00 02 00 c0  00 ff ff ff"
      " 00 00  35 00 35 00  00 00 ff ff  00 00";
  const std::string line1Udp =
      " 07 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  0c 64 33 c6  ff ff ff ff"
      " 01 00  50 c3 1f cb  00 00 ff ff  00 00";
  const std::string line2Udp =
      " 07 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  09 71 00 cb  ff ff ff ff"
      " 01 00  50 c3 1f cb  00 00 ff ff  00 00";
  EXPECT_EQ(HexText(driver.ruleTables[7]), Hex("02 00 00 00  01 00 00 00  04 00 00 00" + dns + fromLan + dns + fromLan));
  EXPECT_EQ(HexText(driver.ruleTables[8]), Hex("03 00 00 00  01 00 00 00  04 00 00 00" + line1Udp + line2Udp + dns + fromLan));
}

TEST_F(RuleTableTest, PortMappingRulesComeFirstAndWithoutDnsRuleNoRelayEntry) {
  DriverRuleArrays rules;
  rules.dnsRule = 0;
  // Two port-mapping rules, one for the to-external array and one for the from-servers array, put
  // in the TCP arrays.
  const CaptureRule toExternal{8, 0, 0, 0, 0, 0, 0, 8080, 8081, 0, 65535};
  const CaptureRule fromServer{8, 0xC0000200, 0xFFFFFF00, 1, 0xC0000200, 0xFFFFFF00, 0, 0, 65535, 80, 81};
  rules.arrays[DriverRuleArrays::kTcpFromServers].push_back(fromServer);
  rules.arrays[DriverRuleArrays::kTcpToExternal].push_back(toExternal);
  LoadDriverRuleTables(driver, rules);

  RuleTableView lanTcp, lineTcp, lanUdp;
  ASSERT_TRUE(ParseRuleTable(driver.ruleTables[3], lanTcp));
  ASSERT_TRUE(ParseRuleTable(driver.ruleTables[4], lineTcp));
  ASSERT_TRUE(ParseRuleTable(driver.ruleTables[7], lanUdp));
  // The server rule comes first, ahead of the two LAN entries, giving three.
  EXPECT_EQ(lanTcp.count, 3u);
  EXPECT_EQ(DecodeRule(lanTcp.entries.data()), fromServer);
  EXPECT_EQ(DecodeRule(lineTcp.entries.data()), toExternal);
  EXPECT_EQ(lanUdp.count, 2u) << "one LAN entry per usable line, no relay entry";
}

TEST(RuleTableParseTest, ShortTablesAreRefused) {
  RuleTableView view;
  // Eleven bytes cannot hold the 12-byte header.
  EXPECT_FALSE(ParseRuleTable(std::vector<uint8_t>(11, 0), view));
  auto table = BuildRuleTable(2, 0, 3, {});
  // A count of three with the bytes BuildRuleTable gives it is accepted; one byte less is refused.
  EXPECT_TRUE(ParseRuleTable(table, view));
  table.pop_back();
  EXPECT_FALSE(ParseRuleTable(table, view));
  // A count that would overflow a 32-bit size.
  table = BuildRuleTable(2, 0, 0, {});
  // 0xFFFFFFFF entries of 36 bytes exceed 32 bits; the parser must refuse the count rather than
  // let the size wrap.
  StoreLe32(table.data() + 8, 0xFFFFFFFFu);
  EXPECT_FALSE(ParseRuleTable(table, view));
}

// What the tables become on Linux: queue rules, each after a conntrack
// exemption for the same packets.
TEST_F(RuleTableTest, CompiledIntoQueueRules) {
  DriverRuleArrays rules;
  rules.dnsRule = 1;
  rules.arrays[DriverRuleArrays::kUdpFromServers].push_back(
      {8, 0xC0000200, 0xFFFFFF00, 1, 0xC0000200, 0xFFFFFF00, 0, 0, 65535, 5060, 5060});
  rules.arrays[DriverRuleArrays::kUdpToExternal].push_back({8, 0, 0, 0, 0, 0, 0, 5060, 5060, 0, 65535});
  LoadDriverRuleTables(driver, rules);
  const std::map<uint32_t, std::string> names{{2, "lan0"}, {3, "wan1"}, {4, "wan2"}};
  CompiledRules compiled = CompileRuleTables(driver.ruleTables, 2, 0xC0000201, names);

  using A = QueueRule::Action;
  using D = QueueRule::DstType;
  auto q = [](const char* in, uint8_t proto, uint16_t queue) {
    QueueRule r;
    r.inInterface = in;
    r.protocol = proto;
    r.queueNumber = queue;
    return r;
  };
  // From the LAN subnet to anywhere outside it that is not a local address, on queue 7.
  auto fromLan = [&](uint8_t proto) {
    QueueRule r = q("lan0", proto, 7);
    r.srcAddress = test::Ip("192.0.2.0");
    r.srcMask = test::Ip("255.255.255.0");
    r.dstAddress = test::Ip("192.0.2.0");
    r.dstMask = test::Ip("255.255.255.0");
    r.dstNegate = true;
    r.dstType = D::kNotLocal;
    return r;
  };
  // Packets arriving on a line interface for a line address; ICMP has no ports, while TCP and UDP
  // take 50000 up to the given high port.
  auto toLine = [&](const char* in, uint8_t proto, const char* address, uint16_t high) {
    QueueRule r = q(in, proto, 7);
    r.dstAddress = test::Ip(address);
    r.dstMask = 0xFFFFFFFFu;
    if (proto != 1) {
      r.dstPortLow = 50000;
      r.dstPortHigh = high;
    }
    return r;
  };
  // The DNS relay: UDP to the LAN's own address on port 53.
  QueueRule relay = q("lan0", 17, 7);
  relay.dstAddress = test::Ip("192.0.2.1");
  relay.dstMask = 0xFFFFFFFFu;
  relay.dstPortLow = relay.dstPortHigh = 53;
  // Replies from LAN servers on source port 5060 go to queue 8, like the external port-map rules.
  QueueRule serverReplies = fromLan(17);
  serverReplies.queueNumber = 8;
  serverReplies.srcPortLow = serverReplies.srcPortHigh = 5060;
  auto external = [&](const char* in) {
    QueueRule r = q(in, 17, 8);
    r.dstPortLow = r.dstPortHigh = 5060;
    return r;
  };

  // The order follows the tables: for each protocol the LAN rules, then each line interface's
  // rules, with port-map rules ahead of ordinary ones; each line interface captures both line
  // addresses.
  const std::vector<QueueRule> expected = {
      fromLan(1),
      toLine("wan1", 1, "198.51.100.12", 0),
      toLine("wan2", 1, "203.0.113.9", 0),
      fromLan(6),
      toLine("wan1", 6, "198.51.100.12", 59999),
      toLine("wan1", 6, "203.0.113.9", 59999),
      toLine("wan2", 6, "198.51.100.12", 59999),
      toLine("wan2", 6, "203.0.113.9", 59999),
      serverReplies,
      relay,
      fromLan(17),
      external("wan1"),
      toLine("wan1", 17, "198.51.100.12", 51999),
      toLine("wan1", 17, "203.0.113.9", 51999),
      external("wan2"),
      toLine("wan2", 17, "198.51.100.12", 51999),
      toLine("wan2", 17, "203.0.113.9", 51999),
  };
  std::vector<QueueRule> withExemptions;
  // Each rule is preceded by a NOTRACK copy for the same packets, with no queue number.
  for (QueueRule r : expected) {
    QueueRule exempt = r;
    exempt.action = A::kNoTrack;
    exempt.queueNumber = 0;
    withExemptions.push_back(exempt);
    withExemptions.push_back(r);
  }
  ASSERT_EQ(compiled.rules.size(), withExemptions.size());
  for (size_t i = 0; i < withExemptions.size(); ++i) EXPECT_EQ(compiled.rules[i], withExemptions[i]) << "rule " << i;

  // The lines take only their own identifiers of ICMP; the LAN takes all.
  ASSERT_EQ(compiled.icmpRanges.size(), 2u);
  EXPECT_EQ(compiled.icmpRanges[0].ifindex, 3u);
  EXPECT_EQ(compiled.icmpRanges[0].low, 50000);
  EXPECT_EQ(compiled.icmpRanges[0].high, 50999);
  // Every rule can be written for iptables-restore.
  EXPECT_TRUE(BuildChainText(compiled.rules, 1).ok());
}

TEST(RuleCompileTest, EntriesIptablesCannotExpressAreLeftOut) {
  // A mask of 0xFF00FF00 has no prefix form, 90 to 80 is a reversed port range, and code 9 is not
  // a known code, so none of these can become an iptables rule.
  const CaptureRule oddMask{7, 0xC0000200, 0xFF00FF00, 1, 0, 0, 0, 0, 65535, 0, 65535};
  const CaptureRule reversedPorts{7, 0, 0, 0, 0, 0, 0, 90, 80, 0, 65535};
  const CaptureRule unknownCode{9, 0, 0, 0, 0, 0, 0, 0, 65535, 0, 65535};
  const RuleEntry entries[] = {EncodeRule(oddMask), EncodeRule(reversedPorts), EncodeRule(unknownCode)};
  // The same entries under adapter 2, the LAN, and under 77, which has no interface name; nothing
  // compiles from either table.
  const std::vector<std::vector<uint8_t>> tables = {BuildRuleTable(2, 0, 3, entries),
                                                    BuildRuleTable(77, 0, 3, entries)};
  CompiledRules compiled = CompileRuleTables(tables, 2, 0xC0000201, {{2, "lan0"}});
  EXPECT_TRUE(compiled.rules.empty());
}

}  // namespace
}  // namespace zr::nat
