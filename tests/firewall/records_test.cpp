// The records exchanged with the packet library, byte for byte.
#include <gtest/gtest.h>

#include "base/Bytes.h"
#include "firewall/PacketRecords.h"
#include "tests/firewall/FirewallTestKit.h"

namespace zr::fw {
namespace {

using test::Ip;
using test::Rule;

// Copies a list of ints into bytes, narrowing each one to uint8_t.
std::vector<uint8_t> Hex(std::initializer_list<int> bytes) { return std::vector<uint8_t>(bytes.begin(), bytes.end()); }

TEST(RuleEntry, TcpRuleBecomesItsEntryByteForByte) {
  auto rule = Rule(0x01020304, kKindTcp, false, true);
  rule.options = {0xA1, 0xA2, 0xA3};
  rule.sourceFirst = Ip("203.0.113.0");
  rule.sourceLast = Ip("203.0.113.255");
  rule.destinationFirst = 1;
  rule.destinationLast = 2;
  rule.sourcePortFirst = 1024;
  rule.sourcePortLast = 65535;
  rule.destinationPortFirst = 22;
  rule.destinationPortLast = 23;
  rule.tcpFlags = 18;
  std::array<uint8_t, kRuleEntrySize> bytes{};
  EncodeRuleEntry(EntryOf(rule), bytes);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
            Hex({0x04, 0x03, 0x02, 0x01, 1, 0xA1, 0xA2, 0xA3,  // id, action, options
                 0x00, 0x71, 0x00, 0xCB, 0xFF, 0x71, 0x00, 0xCB,  // source range
                 1, 0, 0, 0, 2, 0, 0, 0,                          // destination range
                 0x00, 0x04, 0xFF, 0xFF, 22, 0, 23, 0,            // ports
                 18, 0, 0, 0}));
  EXPECT_EQ(DecodeRuleEntry(bytes), EntryOf(rule));
}

// For ICMP the type and code fill the source port range, the destination ports are zero and no
// flag mask is kept.
TEST(RuleEntry, IcmpCarriesTypeAndCodeAndUdpNoFlagMask) {
  auto icmp = Rule(9, kKindIcmp, true, false);
  icmp.icmpType = 8;
  icmp.icmpCode = 20;
  RuleEntry e = EntryOf(icmp);
  EXPECT_EQ(e.sourcePortFirst, 8);
  EXPECT_EQ(e.sourcePortLast, 20);
  EXPECT_EQ(e.destinationPortFirst, 0);
  EXPECT_EQ(e.destinationPortLast, 0);
  EXPECT_EQ(e.tcpFlags, 0);

  auto udp = Rule(10, kKindUdp, true, true);
  udp.tcpFlags = 63;  // the console's default, which UDP does not use
  // UDP also drops the flag mask, and the destination port range comes out ending at 65535.
  EXPECT_EQ(EntryOf(udp).tcpFlags, 0);
  EXPECT_EQ(EntryOf(udp).destinationPortLast, 65535);
}

TEST(RuleTable, HeaderCountAndAdapterAndRefusedWhenCountDoesNotFit) {
  std::vector<RuleEntry> entries{EntryOf(Rule(1, kKindUdp, true, true)), EntryOf(Rule(2, kKindUdp, true, false))};
  auto table = MakeRuleTable(kKindUdp, entries);
  // A table is a 12-byte header (adapter, a word that is 1 here, entry count) followed by 36 bytes
  // per entry, so two entries make 84.
  ASSERT_EQ(table.size(), 12u + 72u);
  SetRuleTableAdapter(table, 0x11223344);
  EXPECT_EQ(std::vector<uint8_t>(table.begin(), table.begin() + 12), Hex({0x44, 0x33, 0x22, 0x11, 1, 0, 0, 0, 2, 0, 0, 0}));
  auto decoded = DecodeRuleTable(table);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->adapter, 0x11223344u);
  EXPECT_EQ(decoded->entries, entries);

  // Decoding fails on a header cut short, on a last entry cut short, and on a count larger than
  // the bytes can hold.
  EXPECT_FALSE(DecodeRuleTable(std::span(table).first(11)));
  EXPECT_FALSE(DecodeRuleTable(std::span(table).first(table.size() - 1)));
  table[8] = 0xFF;  // a count far beyond the bytes
  table[11] = 0xFF;
  EXPECT_FALSE(DecodeRuleTable(table));
}

TEST(RuleHitReport, FieldsAtTheirOffsets) {
  // A 20-byte report: two single bytes, a 16-bit value, the 32-bit rule id, two addresses and two
  // 16-bit ports, all little-endian.
  RuleHitReport r{1, kKindIcmp, 0x0203, 77, Ip("192.0.2.10"), Ip("198.51.100.1"), 0x0008, 0};
  std::array<uint8_t, kRuleHitReportSize> bytes{};
  EncodeRuleHitReport(r, bytes);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
            Hex({1, 2, 0x03, 0x02, 77, 0, 0, 0, 10, 2, 0, 192, 1, 100, 51, 198, 8, 0, 0, 0}));
  EXPECT_EQ(DecodeRuleHitReport(bytes), r);
}

TEST(AdapterList, RoundTripAndACountBeyondTheBytesGivesTheWholeEntries) {
  std::vector<AdapterEntry> adapters{{3, {2, 0, 0, 0, 2, 1}, "wan1"}, {0x80000001, {}, "\\DEVICE\\NDISWANIP"}};
  auto bytes = EncodeAdapterList(adapters);
  // An adapter list is a 4-byte count followed by fixed-size entries. Each entry's name starts 12
  // bytes in, which is where 'w' lands.
  ASSERT_EQ(bytes.size(), 4u + 2 * kAdapterEntrySize);
  EXPECT_EQ(bytes[4 + 12], 'w');
  EXPECT_EQ(DecodeAdapterList(bytes), adapters);
  // Decoding trusts the bytes over the count. A count of nine still yields the two whole entries,
  // a list cut 100 bytes into its second entry yields one, and fewer than four bytes yield none.
  bytes[0] = 9;  // promises nine
  EXPECT_EQ(DecodeAdapterList(bytes), adapters);
  EXPECT_EQ(DecodeAdapterList(std::span(bytes).first(4 + kAdapterEntrySize + 100)).size(), 1u);
  EXPECT_TRUE(DecodeAdapterList(std::span(bytes).first(3)).empty());
}

TEST(ProrateBlock, Layout) {
  ProrateBlock b;
  b.adapter = 3;
  b.freePacket = 40;
  b.sendQueue = 80;
  b.baseNumber = 1000;
  b.qosP = 100;
  b.qosI = 101;
  b.qosD = 102;
  b.bandwidth = 8000;
  // Level i gets scale 1 << i and share 1000 >> i, so index 2 carries scale 4 and share 250.
  for (uint32_t i = 0; i < 4; ++i) b.levels[i] = {i, 1000, 1u << i, 1000u >> i};
  auto bytes = EncodeProrateBlock(b);
  auto u32 = [&](size_t at) { return LoadLe32(bytes.data() + at); };
  // The adapter sits at offset 0, the constant 30 at 16 and the bandwidth at 32, followed by four
  // 20-byte levels starting at 36.
  EXPECT_EQ(u32(0), 3u);
  EXPECT_EQ(u32(16), 30u);
  EXPECT_EQ(u32(32), 8000u);
  // Level 3 (index 2): index, 0, baseNumber, scale, share.
  EXPECT_EQ(u32(36 + 40), 2u);
  EXPECT_EQ(u32(36 + 44), 0u);
  EXPECT_EQ(u32(36 + 48), 1000u);
  EXPECT_EQ(u32(36 + 52), 4u);
  EXPECT_EQ(u32(36 + 56), 250u);
  EXPECT_EQ(DecodeProrateBlock(bytes), b);
}

TEST(QosRuleList, CountSlotsAndAtMostForty) {
  std::vector<QosEntryBytes> entries(41);
  for (size_t i = 0; i < entries.size(); ++i) entries[i].fill(static_cast<uint8_t>(i));
  // Each entry is 28 bytes after an 8-byte header of adapter and count, so byte 8 + 28 is the
  // first byte of the second entry, which is filled with 1.
  auto bytes = EncodeQosRuleList(7, std::span(entries).first(2));
  EXPECT_EQ(LoadLe32(bytes.data()), 7u);
  EXPECT_EQ(LoadLe32(bytes.data() + 4), 2u);
  EXPECT_EQ(bytes[8 + 28], 1);
  EXPECT_EQ(bytes[8 + 56], 0);  // an unused slot stays zero
  // Given 41 entries, the encoder writes only 40 and sets the count to 40.
  auto full = EncodeQosRuleList(7, entries);
  EXPECT_EQ(LoadLe32(full.data() + 4), 40u);
  EXPECT_EQ(DecodeQosRuleList(full).entries.size(), 40u);
}

}  // namespace
}  // namespace zr::fw
