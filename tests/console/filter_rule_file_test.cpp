/*
 * Tests the filter-rule file. A hand-built image with two rules is parsed field by field, then
 * rewritten with a digest that the system md5sum tool must confirm. A changed record, or a digest
 * raised to upper case, must fail verification. An empty file and a truncated one fix the size
 * rules.
 */
#include "console/FilterRuleFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/console/fixture_bytes.h"

namespace zr::console {
namespace {

using testing::Fixture;

// A WAN TCP rule (id 7, pass, SSH from 203.0.113.0/24) and a LAN ICMP rule
// (id 8, reject echo requests), placed by the format's offsets.
Fixture HandMadeRules() {
  // A 60-byte header is followed by 3436-byte records. The header holds "tvfilter" at 0, the level
  // at 8 and the base id at 12.
  Fixture f(60 + 2 * 3436);
  f.Text(0, "tvfilter").U32(8, 2).U32(12, 100);
  size_t r = 60;
  // Record layout: enabled at +1, kind at +2, side at +8, schedule text at +12, id at +2116,
  // action at +2120, three option bytes, then source and destination ranges from +2124.
  f.U8(r + 1, 1).U8(r + 2, 0).U32(r + 8, 0).Text(r + 12, "office").U32(r + 2116, 7).U8(r + 2120, 1);
  f.Bytes(r + 2121, {4, 5, 6}).U32(r + 2124, 0xCB007100).U32(r + 2128, 0xCB0071FF);
  f.U32(r + 2132, 0).U32(r + 2136, 0xFFFFFFFF);
  // For this TCP rule the four 16-bit ports start at +2140, the flags byte is at +2148, the name
  // at +2149 and the description at +2409.
  f.U16(r + 2140, 1024).U16(r + 2142, 65535).U16(r + 2144, 22).U16(r + 2146, 22).U8(r + 2148, 18);
  f.Text(r + 2149, "ssh in").Text(r + 2409, "admins only");
  r += 3436;
  f.U8(r + 1, 1).U8(r + 2, 2).U32(r + 8, 1).U32(r + 2116, 8).U8(r + 2120, 0);
  f.U32(r + 2124, 0).U32(r + 2128, 0xFFFFFFFF).U32(r + 2132, 0).U32(r + 2136, 0xFFFFFFFF);
  // The ICMP rule puts type and code in the 16-bit slots at +2140 and +2142, so its name starts at
  // +2144 and its description at +2404.
  f.U16(r + 2140, 8).U16(r + 2142, 0).Text(r + 2144, "no ping").Text(r + 2404, "quiet LAN");
  return f;
}

// md5sum of the file with bytes 24..56 zero, computed by the system's tool.
std::string SystemMd5(std::vector<uint8_t> bytes) {
  // Bytes 24 through 56 are zeroed before hashing: 32 digest characters plus the zero byte at 56.
  std::fill(bytes.begin() + 24, bytes.begin() + 57, uint8_t{0});
  char path[] = "/tmp/zr_filter_digest_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  std::string out;
  // md5sum prints the 32 hex digits first. If the tool cannot run, out stays empty and the
  // comparison fails.
  if (FILE* p = popen((std::string("md5sum ") + path).c_str(), "r")) {
    char buf[128] = {};
    if (fgets(buf, sizeof buf, p)) out = std::string(buf).substr(0, 32);
    pclose(p);
  }
  unlink(path);
  return out;
}

TEST(FilterRuleFile, HandMadeRulesReadFieldByField) {
  Fixture f = HandMadeRules();
  auto file = ParseFilterRuleFile(f.b, "FWFilterFile2.rul");
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(file->level, 2u);
  EXPECT_EQ(file->baseId, 100u);
  ASSERT_EQ(file->rules.size(), 2u);
  const FilterRule& tcp = file->rules[0];
  EXPECT_EQ(tcp.enabled, 1);
  EXPECT_EQ(tcp.kind, 0);
  EXPECT_EQ(tcp.side, 0u);
  EXPECT_EQ(tcp.schedule, "office");
  EXPECT_EQ(tcp.id, 7u);
  EXPECT_EQ(tcp.action, 1);
  EXPECT_EQ(tcp.options, (std::array<uint8_t, 3>{4, 5, 6}));
  EXPECT_EQ(tcp.sourceFirst, 0xCB007100u);
  EXPECT_EQ(tcp.sourceLast, 0xCB0071FFu);
  EXPECT_EQ(tcp.destinationLast, 0xFFFFFFFFu);
  EXPECT_EQ(tcp.sourcePortFirst, 1024);
  EXPECT_EQ(tcp.sourcePortLast, 65535);
  EXPECT_EQ(tcp.destinationPortFirst, 22);
  EXPECT_EQ(tcp.destinationPortLast, 22);
  EXPECT_EQ(tcp.tcpFlags, 18);
  EXPECT_EQ(tcp.name, "ssh in");
  EXPECT_EQ(tcp.description, "admins only");
  const FilterRule& icmp = file->rules[1];
  EXPECT_EQ(icmp.kind, 2);
  EXPECT_EQ(icmp.side, 1u);
  EXPECT_EQ(icmp.id, 8u);
  EXPECT_EQ(icmp.action, 0);
  EXPECT_EQ(icmp.icmpType, 8);
  EXPECT_EQ(icmp.icmpCode, 0);
  EXPECT_EQ(icmp.name, "no ping");
  EXPECT_EQ(icmp.description, "quiet LAN");
}

TEST(FilterRuleFile, WrittenFileCarriesADigestThatMd5sumConfirms) {
  Fixture f = HandMadeRules();
  auto file = ParseFilterRuleFile(f.b, "FWFilterFile2.rul");
  ASSERT_TRUE(file);
  auto bytes = WriteFilterRuleFile(*file);
  ASSERT_TRUE(bytes);
  // Everything but the digest is the hand-made file.
  std::vector<uint8_t> withoutDigest = *bytes;
  // The fixture is zero across 24..56, so blanking the digest must leave exactly the hand-made
  // bytes.
  std::fill(withoutDigest.begin() + 24, withoutDigest.begin() + 57, uint8_t{0});
  EXPECT_EQ(withoutDigest, f.b);

  // The stored digest must equal md5sum's lower-case text.
  std::string stored(reinterpret_cast<const char*>(bytes->data() + 24), 32);
  EXPECT_EQ(stored, SystemMd5(*bytes));
  EXPECT_EQ((*bytes)[56], 0);
  EXPECT_TRUE(VerifyFilterDigest(*bytes, "FWFilterFile2.rul"));
}

TEST(FilterRuleFile, AHandEditedRecordOrAnUpperCaseDigestFailsTheCheck) {
  auto bytes = WriteFilterRuleFile(*ParseFilterRuleFile(HandMadeRules().b, "f"));
  ASSERT_TRUE(bytes);
  std::vector<uint8_t> edited = *bytes;
  // Offset 2180 is the action byte of the first record.
  edited[60 + 2120] = 0;  // the SSH rule now rejects
  auto s = VerifyFilterDigest(edited, "FWFilterFile2.rul");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text.find("FWFilterFile2.rul: offset 24: digest mismatch"), std::string::npos);

  std::vector<uint8_t> upper = *bytes;
  // Upper case keeps the digest's value but changes its text, and verification must still refuse
  // it. The letter check guards against a digest made only of digits, which would leave the bytes
  // unchanged.
  for (size_t i = 24; i < 56; ++i) upper[i] = static_cast<uint8_t>(std::toupper(upper[i]));
  bool anyLetter = false;
  for (size_t i = 24; i < 56; ++i) anyLetter |= std::isalpha(bytes->at(i)) != 0;
  ASSERT_TRUE(anyLetter) << "this file's digest has letters to raise";
  EXPECT_FALSE(VerifyFilterDigest(upper, "f"));
}

TEST(FilterRuleFile, EmptyFileHasOnlyItsHeaderAndDamageIsNamed) {
  // With no rules only the 60-byte header is written, and its digest still verifies.
  auto bytes = WriteFilterRuleFile(FilterRuleFile{1, 0, {}});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 60u);
  EXPECT_TRUE(VerifyFilterDigest(*bytes, "f"));

  Fixture truncated = HandMadeRules();
  // 3536 bytes after the header is one record plus 100 bytes.
  truncated.b.resize(60 + 3436 + 100);
  auto file = ParseFilterRuleFile(truncated.b, "FWFilterFile1.rul");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text,
            "FWFilterFile1.rul: offset 60: 3536 bytes of rules are not a whole number of 3436-byte records");
  // 56 bytes is shorter than the 60-byte header and is refused.
  EXPECT_FALSE(VerifyFilterDigest(std::vector<uint8_t>(56, 0), "f"));
}

}  // namespace
}  // namespace zr::console
