/*
 * Checks the readers for the console's binary .Dat files: service sets, user groups, URL lists and
 * web ports. Each test builds a file with the console writers, then truncates it or patches words
 * with StoreLe32 and reads it back. The readers must keep only complete records and name the first
 * broken one in the damage text. A wrong signature yields nothing except for web ports. A version
 * 1 user file is read with defaults and upgraded to version 2 with its groups copied byte for
 * byte.
 */
#include "policy/PolicyFiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "console/ConsoleFiles.h"

namespace zr::policy {
namespace {

using console::AddressRange;
using console::GroupServiceRule;
using console::GroupUrlRule;
using console::Service;
using console::ServiceSet;
using console::UrlList;
using console::UserDefineFile;
using console::UserGroup;
using console::WebPortRecord;

// Returns the first size bytes as a vector of exactly that length, or the whole input when size is
// larger.
std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(std::min(size, bytes.size()));
  return bytes;
}

std::vector<ServiceSet> TwoSets() {
  // Three services in two sets: each service takes 217 bytes after its set's 236-byte header, so
  // mail ends at 8 + 236 + 434 = 678.
  return {{"mail", "", {{0, 0xFFFFFFFF, 25, 25, 1, "smtp"}, {0, 0xFFFFFFFF, 143, 143, 1, "imap"}}},
          {"dns", "", {{0, 0xFFFFFFFF, 53, 53, 2, "dns"}}}};
}

// Group A carries one range, one URL rule and one service rule; group everyone has none, so its
// record adds only 239 + 4 + 4 bytes.
UserDefineFile TwoGroups() {
  UserDefineFile f;
  f.urlFilter = 1;
  f.dnsRule = 0;
  f.urlLog = 1;
  f.urlLogDays = 7;
  UserGroup a;
  a.name = "A";
  a.ranges = {{0xC000020A, 0xC000020A}};
  a.urlRules = {GroupUrlRule{"blocked", "always", "", 0}};
  a.serviceRules = {GroupServiceRule{"mail", 0, "always", ""}};
  UserGroup b;
  b.name = "everyone";
  f.groups = {a, b};
  return f;
}

std::vector<UrlList> TwoLists() { return {{"blocked", "", {"blocked.test", "b2.test"}}, {"wild", "", {"*.wild.test"}}}; }

// Each file cut at every length: the reader keeps exactly the whole
// records before the cut and says what it left out; it never reads past
// the data (ASan watches the exact-size copy).
TEST(PolicyFiles, CountsLargerThanTheDataGiveTheWholeRecordsOnly) {
  const auto sets = *console::WriteAccessServiceFile(TwoSets());
  const auto users = *console::WriteUserDefineFile(TwoGroups());
  const auto lists = *console::WriteUrlListFile(TwoLists());
  const auto ports = *console::WriteWebPortFile({{"http", "", 80, 1}, {"alt", "", 8080, 1}});

  // Where each record ends in its file.
  const size_t set0End = 8 + 236 + 2 * 217, set1End = set0End + 236 + 217;
  const size_t group0End = 16 + 239 + 8 + 4 + 265 + 4 + 265, group1End = group0End + 239 + 4 + 4;
  // Patterns are stored with a terminating zero byte: blocked.test takes 13 bytes, b2.test 8 and
  // *.wild.test 12.
  const size_t list0End = 8 + 236 + 13 + 8, list1End = list0End + 236 + 12;
  ASSERT_EQ(sets.size(), set1End);
  ASSERT_EQ(users.size(), group1End);
  ASSERT_EQ(lists.size(), list1End);

  for (size_t n = 0; n <= sets.size(); ++n) {
    const std::vector<uint8_t> bytes = Cut(sets, n);
    ServiceSetRead read = ReadServiceSetFile(bytes);
    // A record counts only once its last byte is inside the cut: n = 677 gives no set, 678 gives
    // one.
    const size_t want = n >= set1End ? 2 : n >= set0End ? 1 : 0;
    ASSERT_EQ(read.sets.size(), want) << n;
    // Damage stays empty for the whole file and for a cut inside the four-byte signature; every
    // other cut is reported, even one that falls on a record boundary.
    EXPECT_EQ(read.damage.empty(), n == set1End || n < 4) << n;
    if (want >= 1) {
      EXPECT_EQ(read.sets[0], TwoSets()[0]);
    }
  }
  for (size_t n = 0; n <= users.size(); ++n) {
    UserDefineRead read = ReadUserDefineFile(Cut(users, n));
    const size_t want = n >= group1End ? 2 : n >= group0End ? 1 : 0;
    ASSERT_EQ(read.file.groups.size(), want) << n;
    // The settings live in the 16-byte header, so a shorter cut leaves the file unknown with
    // urlLogDays 0, and any longer cut keeps the header's 7.
    EXPECT_EQ(read.known, n >= 16) << n;
    EXPECT_EQ(read.file.urlLogDays, n >= 16 ? 7u : 0u) << n;
    if (want >= 1) {
      EXPECT_EQ(read.file.groups[0], TwoGroups().groups[0]);
    }
  }
  for (size_t n = 0; n <= lists.size(); ++n) {
    UrlListRead read = ReadUrlListFile(Cut(lists, n));
    const size_t want = n >= list1End ? 2 : n >= list0End ? 1 : 0;
    ASSERT_EQ(read.lists.size(), want) << n;
    EXPECT_EQ(read.damage.empty(), n == list1End || n < 4) << n;
  }
  for (size_t n = 0; n <= ports.size(); ++n) {
    WebPortRead read = ReadWebPortFile(Cut(ports, n));
    // Web port records are 240 bytes after an 8-byte header: n = 487 holds (487 - 8) / 240 = 1
    // record.
    const size_t want = n < 8 ? 0 : std::min<size_t>(2, (n - 8) / 240);
    ASSERT_EQ(read.ports.size(), want) << n;
    EXPECT_EQ(read.damage.empty(), n < 8 || want == 2) << n;
  }
}

TEST(PolicyFiles, DamageNamesTheRecordThatIsCutShort) {
  auto lists = *console::WriteUrlListFile(TwoLists());
  lists.pop_back();  // the last pattern loses its terminator
  UrlListRead read = ReadUrlListFile(lists);
  ASSERT_EQ(read.lists.size(), 1u);
  EXPECT_NE(read.damage.find("FwURL.Dat"), std::string::npos) << read.damage;
  EXPECT_NE(read.damage.find("URL list 1 (\"wild\") pattern 0 has no terminator"), std::string::npos) << read.damage;

  // A count of four billion patterns is damage before any is walked.
  auto huge = *console::WriteUrlListFile({{"x", "", {"a"}}});
  // Offset 8 + 232 is the first list's pattern count, the last four bytes of its 236-byte header.
  StoreLe32(huge.data() + 8 + 232, 0xFFFFFFFF);
  read = ReadUrlListFile(huge);
  EXPECT_TRUE(read.lists.empty());
  EXPECT_NE(read.damage.find("count 4294967295"), std::string::npos) << read.damage;
}

TEST(PolicyFiles, WrongSignaturesContributeNothingButTheWebPortsAreReadAnyway) {
  auto sets = *console::WriteAccessServiceFile(TwoSets());
  auto lists = *console::WriteUrlListFile(TwoLists());
  auto users = *console::WriteUserDefineFile(TwoGroups());
  auto ports = *console::WriteWebPortFile({{"http", "", 80, 1}});
  for (auto* bytes : {&sets, &lists, &users, &ports}) StoreLe32(bytes->data(), 0x26581944);
  EXPECT_TRUE(ReadServiceSetFile(sets).sets.empty());
  EXPECT_TRUE(ReadUrlListFile(lists).lists.empty());
  UserDefineRead read = ReadUserDefineFile(users);
  EXPECT_FALSE(read.known);
  EXPECT_TRUE(read.file.groups.empty());
  // Without a known header the settings stay at zero instead of taking the version 1 defaults.
  EXPECT_EQ(read.file.urlFilter, 0);
  EXPECT_EQ(read.file.dnsRule, 0);
  EXPECT_EQ(ReadWebPortFile(ports).ports.size(), 1u);
}

// An older console's file: signature 0x26581949, urlFilter at 8, groups
// from 12. Read with dnsRule 1, urlLog 0, urlLogDays 1, and rewritten as
// version 2: four bytes longer, the new signature, the groups unchanged.
TEST(PolicyFiles, VersionOneIsReadWithItsDefaultsAndUpgradedByteForByte) {
  const auto v2 = *console::WriteUserDefineFile(TwoGroups());
  // The version 1 header is 12 bytes: the first eight of version 2, whose signature is replaced
  // next, and four setting bytes.
  std::vector<uint8_t> v1(v2.begin(), v2.begin() + 12);
  StoreLe32(v1.data(), console::kDatSignature);
  v1[8] = 1;               // urlFilter
  v1[9] = v1[10] = 0x55;   // not read in version 1
  v1[11] = 0;
  v1.insert(v1.end(), v2.begin() + 16, v2.end());

  UserDefineRead read = ReadUserDefineFile(v1);
  ASSERT_TRUE(read.known);
  EXPECT_TRUE(read.damage.empty());
  EXPECT_EQ(read.file.version, 1);
  EXPECT_EQ(read.file.urlFilter, 1);
  EXPECT_EQ(read.file.dnsRule, 1);
  EXPECT_EQ(read.file.urlLog, 0);
  EXPECT_EQ(read.file.urlLogDays, 1u);
  EXPECT_EQ(read.file.groups, TwoGroups().groups);

  const std::vector<uint8_t> upgraded = UpgradeUserDefineFile(v1, read);
  ASSERT_EQ(upgraded.size(), v1.size() + 4);
  // The version 2 signature stored little-endian, version 2, then bytes 8 to 15 holding urlFilter
  // 1 and the version 1 defaults read above, so the 0x55 bytes are gone.
  const std::vector<uint8_t> header = {0x50, 0x19, 0x58, 0x26, 2, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(upgraded.begin(), upgraded.begin() + 16), header);
  EXPECT_TRUE(std::equal(upgraded.begin() + 16, upgraded.end(), v1.begin() + 12));
  UserDefineRead again = ReadUserDefineFile(upgraded);
  EXPECT_EQ(again.file.version, 2);
  EXPECT_EQ(again.file.groups, read.file.groups);
  EXPECT_EQ(again.file.urlLogDays, 1u);
}

TEST(PolicyFiles, TheFilesTheNatCreates) {
  // Both begin with a signature stored little-endian and a zero second word; the user file then
  // sets two of its setting bytes to 1.
  EXPECT_EQ(EmptyDatFile(), (std::vector<uint8_t>{0x49, 0x19, 0x58, 0x26, 0, 0, 0, 0}));
  EXPECT_EQ(DefaultUserDefineFile(),
            (std::vector<uint8_t>{0x50, 0x19, 0x58, 0x26, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace zr::policy
