/*
 * Tests the binary IP-MAC binding file and the NAT's text IP-MAC table. Hand-built bytes and lines
 * are parsed, compared field by field and written back. Lengths and lines that are malformed give
 * errors naming the file and the place.
 */
#include "console/IpMacFiles.h"

#include <gtest/gtest.h>

#include "tests/console/fixture_bytes.h"

namespace zr::console {
namespace {

using testing::Fixture;

TEST(IpMacBindingFile, HandMadeFileReadsFieldByFieldAndWritesBackTheSameBytes) {
  Fixture f;
  // After the "tvipmacf" tag come words at 8, 12 and 16 and a byte at 20. Records follow from 24,
  // 12 bytes each: address, 6-byte MAC and two pad bytes.
  f.Text(0, "tvipmacf").U32(8, 1).U32(12, 2).U32(16, 1).U8(20, 0);
  f.U32(24, 0xC000020A).Bytes(28, {0x02, 0x00, 0x5e, 0x00, 0x53, 0x0a});
  f.U32(36, 0xC000020B).Bytes(40, {0x02, 0x00, 0x5e, 0x00, 0x53, 0x0b}).U16(46, 0);
  auto file = ParseIpMacBindingFile(f.b);
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(file->enabled, 1u);
  EXPECT_EQ(file->allowUnbound, 0);
  ASSERT_EQ(file->bindings.size(), 2u);
  EXPECT_EQ(file->bindings[0], (IpMacBinding{0xC000020A, {0x02, 0x00, 0x5e, 0x00, 0x53, 0x0a}}));
  EXPECT_EQ(file->bindings[1], (IpMacBinding{0xC000020B, {0x02, 0x00, 0x5e, 0x00, 0x53, 0x0b}}));
  EXPECT_EQ(WriteIpMacBindingFile(*file), f.b);
}

TEST(IpMacBindingFile, ALengthThatIsNoWholeRecordIsDamage) {
  Fixture f;
  // Writing at 24 makes the file 25 bytes, one byte past the header and short of a whole record.
  f.Text(0, "tvipmacf").U32(16, 1).U8(24, 9);  // 25 bytes
  auto file = ParseIpMacBindingFile(f.b);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, "FWIPMACFile.rul: offset 24: 1 bytes of records are not a whole number of 12-byte records");
  // Any other tag is refused.
  f.Text(0, "tvipmacX");
  EXPECT_FALSE(ParseIpMacBindingFile(f.b));
}

TEST(IpMacTable, TheNatsTextTableReadsAndWritesLineByLine) {
  // A date line, then address TAB MAC lines ending in CRLF. Both cases of hex are accepted.
  std::string text = "2024/03/05 07:08:09\r\n192.0.2.10\t02-00-5e-00-53-0a\r\n198.51.100.7\t02-00-5E-00-53-FF\r\n";
  auto table = ParseIpMacTable(text);
  ASSERT_TRUE(table) << table.error().text;
  EXPECT_EQ(table->written, FormatIpMacTableDate(2024, 3, 5, 7, 8, 9));
  ASSERT_EQ(table->entries.size(), 2u);
  EXPECT_EQ(table->entries[1], (IpMacTableEntry{0xC6336407, {0x02, 0x00, 0x5e, 0x00, 0x53, 0xff}}));
  // The NAT writes lower-case pairs.
  EXPECT_EQ(WriteIpMacTable(*table),
            "2024/03/05 07:08:09\r\n192.0.2.10\t02-00-5e-00-53-0a\r\n198.51.100.7\t02-00-5e-00-53-ff\r\n");

  auto bad = ParseIpMacTable("2024/03/05 07:08:09\r\n192.0.2.10 02-00-5e-00-53-0a\r\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "FWIPMACTABLE.INI: line 2: no tab between address and MAC");
}

}  // namespace
}  // namespace zr::console
