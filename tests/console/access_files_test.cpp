/*
 * Tests the access-service and user-group file parsers and writers against byte images built by
 * hand. Each parse is checked field by field and written back to identical bytes. A version-1
 * group header is checked for the defaults it yields and for being rewritten as version 2. Counts
 * that promise more records than the file holds must give errors that name the offset.
 */
#include "console/AccessFiles.h"

#include <gtest/gtest.h>

#include "tests/console/fixture_bytes.h"

namespace zr::console {
namespace {

using testing::Fixture;

TEST(AccessServiceFile, HandMadeFileReadsFieldByFieldAndWritesBackTheSameBytes) {
  // One set "web" with two services: TCP 80 to any address, UDP 53 to
  // 198.51.100.53 .. 198.51.100.54.
  Fixture f;
  // Header: first word 0x26581949, then the set count. In the group tests the same word marks
  // version 1 and 0x26581950 marks version 2.
  f.U32(0, 0x26581949).U32(4, 1);
  size_t s = 8;
  // A set has its name at +0, its description at +32 and its service count at +232, so its
  // services begin at +236.
  f.Text(s + 0, "web").Text(s + 32, "browsing").U32(s + 232, 2);
  size_t v = s + 236;
  // A service record has first and last address at +0 and +4, first and last port at +8 and +12, a
  // protocol byte at +16 and its name at +17.
  f.U32(v + 0, 0).U32(v + 4, 0xFFFFFFFF).U32(v + 8, 80).U32(v + 12, 80).U8(v + 16, 1).Text(v + 17, "http");
  // Services are 217 bytes each, so the second starts at 8+236+217 = 461 and the file ends at
  // 461+217 = 678.
  v += 217;
  f.U32(v + 0, 0xC6336435).U32(v + 4, 0xC6336436).U32(v + 8, 53).U32(v + 12, 53).U8(v + 16, 2).Text(v + 17, "dns");
  f.U8(v + 216, 0);  // the last byte of the file

  auto sets = ParseAccessServiceFile(f.b);
  ASSERT_TRUE(sets) << sets.error().text;
  ASSERT_EQ(sets->size(), 1u);
  const ServiceSet& set = (*sets)[0];
  EXPECT_EQ(set.name, "web");
  EXPECT_EQ(set.description, "browsing");
  ASSERT_EQ(set.services.size(), 2u);
  EXPECT_EQ(set.services[0], (Service{0, 0xFFFFFFFF, 80, 80, 1, "http"}));
  EXPECT_EQ(set.services[1], (Service{0xC6336435, 0xC6336436, 53, 53, 2, "dns"}));

  auto bytes = WriteAccessServiceFile(*sets);
  ASSERT_TRUE(bytes);
  // Byte equality proves the writer puts every field at the same offset and fills the unused text
  // space with zeros.
  EXPECT_EQ(*bytes, f.b);
}

// A version-2 group file: group "staff" with two ranges, one URL rule and one
// service rule; the two rule kinds order their fields differently.
Fixture UserDefineV2() {
  Fixture f;
  // Version-2 header: three flag bytes at 8..10 and urlLogDays at 12, so groups begin at 16.
  f.U32(0, 0x26581950).U32(4, 1).U8(8, 1).U8(9, 0).U8(10, 1).U32(12, 7);
  size_t g = 16;
  // The group flags sit at +232..+234 and the range count sits unaligned at +235. Ranges are 8
  // bytes each from +239, so two of them end at +255.
  f.Text(g + 0, "staff").Text(g + 32, "office").U8(g + 232, 1).U8(g + 233, 0).U8(g + 234, 1).U32(g + 235, 2);
  f.U32(g + 239, 0x0A000001).U32(g + 243, 0x0A000009).U32(g + 247, 0x0A000014).U32(g + 251, 0x0A00001D);
  size_t u = g + 255;
  // URL rules are 265 bytes each: name, schedule at +32, description at +64 and an action byte at
  // +264.
  f.U32(u, 1);
  f.Text(u + 4, "news").Text(u + 4 + 32, "office hours").Text(u + 4 + 64, "no news").U8(u + 4 + 264, 0);
  size_t r = u + 4 + 265;
  f.U32(r, 1);
  // A service rule puts its action byte at +32, ahead of the schedule at +33 and the description
  // at +65.
  f.Text(r + 4, "web").U8(r + 4 + 32, 1).Text(r + 4 + 33, "office hours").Text(r + 4 + 65, "web ok");
  f.U8(r + 4 + 264, 0);
  return f;
}

TEST(UserDefineFile, HandMadeVersion2ReadsFieldByFieldAndWritesBackTheSameBytes) {
  Fixture f = UserDefineV2();
  auto file = ParseUserDefineFile(f.b);
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(file->version, 2);
  EXPECT_EQ(file->urlFilter, 1);
  EXPECT_EQ(file->dnsRule, 0);
  EXPECT_EQ(file->urlLog, 1);
  EXPECT_EQ(file->urlLogDays, 7u);
  ASSERT_EQ(file->groups.size(), 1u);
  const UserGroup& g = file->groups[0];
  EXPECT_EQ(g.name, "staff");
  EXPECT_EQ(g.description, "office");
  EXPECT_EQ(g.enabled, 1);
  EXPECT_EQ(g.urlDefault, 0);
  EXPECT_EQ(g.serviceDefault, 1);
  EXPECT_EQ(g.ranges, (std::vector<AddressRange>{{0x0A000001, 0x0A000009}, {0x0A000014, 0x0A00001D}}));
  ASSERT_EQ(g.urlRules.size(), 1u);
  EXPECT_EQ(g.urlRules[0], (GroupUrlRule{"news", "office hours", "no news", 0}));
  ASSERT_EQ(g.serviceRules.size(), 1u);
  EXPECT_EQ(g.serviceRules[0], (GroupServiceRule{"web", 1, "office hours", "web ok"}));

  auto bytes = WriteUserDefineFile(*file);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, f.b);
}

TEST(UserDefineFile, Version1ReadsWithItsDefaultsAndIsWrittenAsVersion2FourBytesLonger) {
  Fixture v2 = UserDefineV2();
  // The same group behind a version-1 header: urlFilter at 8, groups from 12.
  Fixture v1;
  // The version-1 header keeps only urlFilter at byte 8. The filler bytes 9..11 must be ignored,
  // and groups follow at 12.
  v1.U32(0, 0x26581949).U32(4, 1).U8(8, 1).Bytes(9, {0xAA, 0xBB, 0xCC});
  v1.b.insert(v1.b.end(), v2.b.begin() + 16, v2.b.end());
  auto file = ParseUserDefineFile(v1.b);
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(file->version, 1);
  EXPECT_EQ(file->urlFilter, 1);
  // These values come from the parser's defaults, since a version-1 file carries no dnsRule,
  // urlLog or urlLogDays.
  EXPECT_EQ(file->dnsRule, 1);
  EXPECT_EQ(file->urlLog, 0);
  EXPECT_EQ(file->urlLogDays, 1u);
  ASSERT_EQ(file->groups.size(), 1u);
  auto bytes = WriteUserDefineFile(*file);
  ASSERT_TRUE(bytes);
  // Rewritten with the 16-byte version-2 header in place of the 12-byte one. Its first byte is the
  // low byte of 0x26581950.
  EXPECT_EQ(bytes->size(), v1.size() + 4);
  EXPECT_EQ((*bytes)[0], 0x50);
}

TEST(AccessFiles, CountsLargerThanTheDataAreReportedWhereTheyStand) {
  Fixture services;
  // The count of 1000 sits at 240 with nothing after it. 1000 × 217 = 217000 bytes are needed, and
  // the error reports offset 244, where the services would begin.
  services.U32(0, 0x26581949).U32(4, 1).Text(8, "web").U32(8 + 232, 1000);
  auto sets = ParseAccessServiceFile(services.b);
  ASSERT_FALSE(sets);
  EXPECT_EQ(sets.error().text,
            "FwAccessService.Dat: offset 244: count 1000 of service set 0 (\"web\") services needs 217000 bytes, only 0 remain");

  Fixture groups = UserDefineV2();
  // URL rules would start at 275. Five of them need 5 × 265 = 1325 bytes, but the file is 809
  // bytes long, leaving 809 − 275 = 534.
  groups.U32(16 + 255, 5);  // five URL rules promised, one present
  auto file = ParseUserDefineFile(groups.b);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text,
            "FwUserDefine.Dat: offset 275: count 5 of user group 0 (\"staff\") URL rules needs 1325 bytes, only 534 remain");

  Fixture wrong;
  // A first word that is neither the version-1 nor the version-2 value is refused.
  wrong.U32(0, 0x26581948).U32(4, 0);
  EXPECT_FALSE(ParseUserDefineFile(wrong.b));
}

}  // namespace
}  // namespace zr::console
