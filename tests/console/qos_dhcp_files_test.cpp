/*
 * Round-trip checks for three console files: the QoS rule file, the DHCP reservation (hold) file
 * and the DHCP range file. Each builds its bytes by hand with Fixture, compares the parsed records
 * field by field, and expects the writer to reproduce exactly the same bytes. The 32-bit signature
 * at offset 0 tells the files apart, so bytes carrying another file's signature must be refused
 * with the offset and the expected value. The range file's length must also divide into whole
 * 8-byte records.
 */
#include <gtest/gtest.h>

#include "console/DhcpFiles.h"
#include "console/QosRuleFile.h"
#include "tests/console/fixture_bytes.h"

namespace zr::console {
namespace {

using testing::Fixture;

TEST(QosRuleFile, HandMadeFileReadsFieldByFieldAndWritesBackTheSameBytes) {
  Fixture f;
  // Signature 0x26581944 and a count of 1; the QoS records begin right after, at 8.
  f.U32(0, 0x26581944).U32(4, 1);
  size_t r = 8;
  // Name at 0, description at 32 and the enabled byte at 154 of the record; the rule entry follows
  // at 156.
  f.Text(r + 0, "voip").Text(r + 32, "calls first").U8(r + 154, 1);
  size_t e = r + 156;
  // The entry's fields must come out in the order of QosRuleEntry's initializer below, from the
  // byte at 0 through the ports at 12 to 18.
  f.U8(e + 0, 0).U8(e + 1, 1).U8(e + 2, 17).U32(e + 4, 0xCB007105).U32(e + 8, 0xCB007105);
  f.U16(e + 12, 5060).U16(e + 14, 5061).U16(e + 16, 0).U16(e + 18, 65535).U32(e + 24, 0);
  auto rules = ParseQosRuleFile(f.b, "GQosRule.rul");
  ASSERT_TRUE(rules) << rules.error().text;
  ASSERT_EQ(rules->size(), 1u);
  const QosRuleRecord& q = (*rules)[0];
  EXPECT_EQ(q.name, "voip");
  EXPECT_EQ(q.description, "calls first");
  EXPECT_EQ(q.enabled, 1);
  EXPECT_EQ(q.entry, (QosRuleEntry{0, 1, 17, 0xCB007105, 0xCB007105, 5060, 5061, 0, 65535}));
  auto bytes = WriteQosRuleFile(*rules);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, f.b);

  // 0x26581949 is the signature the web-port and URL-list files use, so a QoS reader must reject
  // it.
  f.U32(0, 0x26581949);
  auto wrong = ParseQosRuleFile(f.b, "GQosRuleRecv.rul");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "GQosRuleRecv.rul: offset 0: signature is not 0x26581944");
}

TEST(DhcpHoldFile, HandMadeFileReadsFieldByFieldAndWritesBackTheSameBytes) {
  Fixture f;
  f.U32(0, 0x26581946);
  // Hold records start at 12, after a 12-byte header.
  size_t r = 12;
  // Name at 0, address at 52, a flag at 56, the 6-byte MAC at 60; the HoldRecord below lists the
  // same fields in this order.
  f.Text(r + 0, "printer").U32(r + 52, 0xC000020A).U32(r + 56, 1).Bytes(r + 60, {0x02, 0, 0x5e, 0, 0x53, 0x10});
  f.U32(r + 68, 1).Text(r + 72, "printer-1").U8(r + 335, 0);
  auto holds = ParseDhcpHoldFile(f.b);
  ASSERT_TRUE(holds) << holds.error().text;
  ASSERT_EQ(holds->size(), 1u);
  EXPECT_EQ((*holds)[0], (HoldRecord{"printer", 0xC000020A, 1, {0x02, 0, 0x5e, 0, 0x53, 0x10}, 1, "printer-1"}));
  auto bytes = WriteDhcpHoldFile(*holds);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, f.b);
}

TEST(DhcpRangeFile, HandMadeFileReadsAndWritesBackAndDamageIsNamed) {
  Fixture f;
  // Range file: 12-byte header, then one 8-byte record of first and last address at 12 and 16.
  f.U32(0, 0x26581947).U32(12, 0xC0000264).U32(16, 0xC00002C7);
  auto ranges = ParseDhcpRangeFile(f.b);
  ASSERT_TRUE(ranges) << ranges.error().text;
  EXPECT_EQ(*ranges, (std::vector<DhcpRange>{{0xC0000264, 0xC00002C7}}));
  EXPECT_EQ(WriteDhcpRangeFile(*ranges), f.b);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* says;
  };
  Fixture oneExtra = f;
  // A byte written at 20 leaves 9 bytes after the header, one more than a whole range.
  oneExtra.U8(20, 0);
  Fixture holdSignature = f;
  holdSignature.U32(0, 0x26581946);
  const Case cases[] = {
      {"13 bytes", Fixture(13).U32(0, 0x26581947).b, "DhcpIP.DAT: offset 12: 1 bytes of records are not a whole number of 8-byte records"},
      {"one byte too many", oneExtra.b, "DhcpIP.DAT: offset 12: 9 bytes of records are not a whole number of 8-byte records"},
      {"the reservations' signature", holdSignature.b, "DhcpIP.DAT: offset 0: signature is not 0x26581947"},
  };
  for (const Case& c : cases) {
    auto r = ParseDhcpRangeFile(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, c.says) << c.what;
  }
  // A file of the header alone is a valid, empty list.
  auto empty = ParseDhcpHoldFile(Fixture(12).U32(0, 0x26581946).b);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace zr::console
