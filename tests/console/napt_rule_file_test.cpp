/*
 * Checks the NAPT rule file reader and writer against bytes laid out by hand: a 24-byte header
 * (magic, format, record count) followed by 592-byte port-mapping records. One hand-made record is
 * parsed field by field and written back byte for byte. Damaged copies of it must fail with a
 * message naming the file, the offset and the fault. The writer must also refuse a device name too
 * long for its field.
 */
#include "console/NaptRuleFile.h"

#include <gtest/gtest.h>

#include "tests/console/fixture_bytes.h"

namespace zr::console {
namespace {

using testing::Fixture;

// One record mapping TCP 8080-8081 on wan1 to 192.0.2.10:80-81, placed by
// the offsets of the format.
Fixture HandMadeFile() {
  // 24 header bytes plus exactly one 592-byte record: magic at 0, format 2 at 8 and a count of 1
  // at 12, so the record starts at 24.
  Fixture f(24 + 592);
  f.Text(0, "tarvnapt").U32(8, 2).U32(12, 1);
  size_t r = 24;
  f.Text(r + 0, "web");
  // Record offsets: protocol at 51, external first and last ports at 52 and 54, internal ones at
  // 56 and 58.
  f.U8(r + 51, 1).U16(r + 52, 8080).U16(r + 54, 8081).U16(r + 56, 80).U16(r + 58, 81);
  // Enabled flag at 60, server address at 64, device name from 69; the description starts at 325,
  // so the device name field spans 325 - 69 = 256 bytes.
  f.U8(r + 60, 1).U32(r + 64, 0xC000020A).Text(r + 69, "wan1");
  f.Text(r + 325, "the web server");
  return f;
}

TEST(NaptRuleFile, HandMadeFileReadsFieldByFieldAndWritesBackTheSameBytes) {
  Fixture f = HandMadeFile();
  auto file = ParseNaptRuleFile(f.b);
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(file->format, 2u);
  ASSERT_EQ(file->records.size(), 1u);
  const PortMapRecord& m = file->records[0];
  EXPECT_EQ(m.name, "web");
  EXPECT_EQ(m.protocol, 1);
  EXPECT_EQ(m.externalFirst, 8080);
  EXPECT_EQ(m.externalLast, 8081);
  EXPECT_EQ(m.internalFirst, 80);
  EXPECT_EQ(m.internalLast, 81);
  EXPECT_EQ(m.enabled, 1);
  EXPECT_EQ(m.server, 0xC000020Au);
  EXPECT_EQ(m.deviceName, "wan1");
  EXPECT_EQ(m.description, "the web server");

  auto bytes = WriteNaptRuleFile(*file);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, f.b);
}

TEST(NaptRuleFile, DamageIsReportedWithWhereAndWhat) {
  struct Case {
    const char* what;
    Fixture file;
    const char* says;
  };
  Fixture badMagic = HandMadeFile();
  badMagic.Text(0, "tarvnaps");
  Fixture countTooLarge = HandMadeFile();
  // A count of 2 needs 2 × 592 = 1184 bytes after the header, but the fixture holds only one
  // record's 592.
  countTooLarge.U32(12, 2);
  Fixture trailing = HandMadeFile();
  // One byte just past the only record, so 1 byte follows at offset 24 + 592 = 616.
  trailing.U8(24 + 592, 7);
  const Case cases[] = {
      {"short header", Fixture(10), "offset 0: header needs 24 bytes, only 10 remain"},
      {"wrong magic", badMagic, "offset 0: magic is not \"tarvnapt\""},
      {"count larger than the data", countTooLarge, "offset 24: count 2 of port-mapping records needs 1184 bytes, only 592 remain"},
      {"bytes after the records", trailing, "offset 616: 1 bytes follow the last record"},
  };
  for (const Case& c : cases) {
    auto file = ParseNaptRuleFile(c.file.b, "NaptRuleFile.rul");
    ASSERT_FALSE(file) << c.what;
    EXPECT_EQ(file.error().text, std::string("NaptRuleFile.rul: ") + c.says) << c.what;
  }
}

TEST(NaptRuleFile, WriterRefusesADeviceNameLongerThanItsField) {
  NaptRuleFile file;
  PortMapRecord m;
  // 256 characters leave no room for a terminator in the 256-byte field from 69 to 325, which
  // holds at most 255.
  m.deviceName = std::string(256, 'x');
  file.records.push_back(m);
  auto bytes = WriteNaptRuleFile(file);
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().text.find("device name is 256 bytes long, its field holds 255"), std::string::npos);
}

}  // namespace
}  // namespace zr::console
