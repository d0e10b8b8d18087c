/*
 * Tests AccessPolicy, built from PolicySources (user groups, schedules, service sets and URL
 * lists): its group lookup, its decisions on new sessions and how its URL rules bind to lists.
 * Also tests WebPortSet, and the console's policy files as read by ReadPolicyFiles and
 * PolicyStore, including creating missing files, upgrading a version-1 user file in place, and the
 * report socket the store opens through a ReportSinkFactory. Each file test gets a fresh TempDir
 * from its fixture.
 */
#include "policy/AccessPolicy.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "console/ConsoleFiles.h"
#include "console/ScheduleFile.h"
#include "policy/PolicyFiles.h"
#include "tests/platform/registry/temp_dir.h"

namespace zr::policy {
namespace {

using console::AddressRange;
using console::GroupServiceRule;
using console::GroupUrlRule;
using console::UserGroup;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

// Packs a.b.c.d with a in the high byte; boundaries and ranges are compared in this order.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

UserGroup Group(const std::string& name, std::vector<AddressRange> ranges, uint8_t enabled = 1) {
  UserGroup g;
  g.name = name;
  g.enabled = enabled;
  g.ranges = std::move(ranges);
  return g;
}

// A schedule has 48 half-hour cells per day, and only the cell at day * 48 + halfHour is set; for
// example, {2, 20} sets cell 116.
Schedule Only(const std::string& name, WeekSlot slot) {
  Schedule s;
  s.name = name;
  s.cells[static_cast<size_t>(slot.day * 48 + slot.halfHour)] = 1;
  return s;
}

Schedule Always(const std::string& name) {
  Schedule s;
  s.name = name;
  s.cells.fill(1);
  return s;
}

TEST(AccessPolicy, FindAccessGroup) {
  PolicySources src;
  src.users.groups = {
      Group("split", {{Ip(10, 0, 0, 20), Ip(10, 0, 0, 29)}, {Ip(10, 0, 0, 1), Ip(10, 0, 0, 9)}}),
      Group("off", {{Ip(10, 0, 0, 15), Ip(10, 0, 0, 15)}}, 0),  // disabled: takes no index
      Group("empty", {}),                                        // holds nothing
      Group("one", {{Ip(10, 0, 1, 0), Ip(10, 0, 1, 255)}}),
      Group("last", {{Ip(10, 0, 0, 15), Ip(10, 0, 0, 15)}}),  // its own ranges are never searched
  };
  AccessPolicy p(src);
  ASSERT_EQ(p.GroupCount(), 4u);
  // Boundaries are sorted by range start, even though the ranges were given high range first.
  EXPECT_EQ(p.Group(0).boundaries,
            (std::vector<uint32_t>{Ip(10, 0, 0, 1), Ip(10, 0, 0, 9), Ip(10, 0, 0, 20), Ip(10, 0, 0, 29)}));
  struct Case {
    uint32_t address;
    size_t group;
  };
  const Case cases[] = {
      {Ip(10, 0, 0, 1), 0},  {Ip(10, 0, 0, 5), 0},  {Ip(10, 0, 0, 9), 0},   {Ip(10, 0, 0, 20), 0},
      {Ip(10, 0, 0, 25), 0}, {Ip(10, 0, 0, 29), 0}, {Ip(10, 0, 0, 15), 3},  {Ip(10, 0, 0, 0), 3},
      {Ip(10, 0, 0, 30), 3}, {Ip(10, 0, 1, 0), 2},  {Ip(10, 0, 1, 255), 2}, {Ip(10, 0, 1, 128), 2},
      {0, 3},                {0xFFFFFFFF, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(p.FindAccessGroup(c.address), c.group) << std::hex << c.address;

  // With one enabled group every address is its; with none the lookup
  // still answers 0 and the caller applies no rules.
  PolicySources single;
  single.users.groups = {Group("only", {{Ip(10, 0, 0, 1), Ip(10, 0, 0, 1)}})};
  EXPECT_EQ(AccessPolicy(single).FindAccessGroup(Ip(192, 0, 2, 1)), 0u);
  EXPECT_EQ(AccessPolicy(PolicySources{}).FindAccessGroup(Ip(192, 0, 2, 1)), 0u);
}

// Service rules in order, each in force only in its schedule's half hours;
// the first rule whose set has a matching service decides, else the
// group's serviceDefault.
TEST(AccessPolicy, ServiceRulesDecideNewSessions) {
  // Two adjacent half hours on day 2, so the "now" and "later" schedules each cover exactly one of
  // them.
  const WeekSlot now{2, 20}, later{2, 21};
  PolicySources src;
  src.schedules = {Always("always"), Only("now", now), Only("later", later)};
  src.serviceSets = {
      {"mail", "", {{0, 0xFFFFFFFF, 25, 25, kServiceTcp, "smtp"}}},
      {"web", "", {{0, 0xFFFFFFFF, 80, 80, kServiceTcp, "http"}}},
      {"lab dns", "", {{Ip(198, 51, 100, 53), Ip(198, 51, 100, 54), 53, 53, kServiceUdp, "dns"}}},
      {"all tcp", "", {{0, 0xFFFFFFFF, 0, 65535, kServiceTcp, "tcp"}}},
  };
  UserGroup a = Group("A", {{Ip(192, 0, 2, 10), Ip(192, 0, 2, 10)}});
  a.serviceDefault = 1;
  a.serviceRules = {
      GroupServiceRule{"mail", 0, "now", ""},        // rejects mail now
      GroupServiceRule{"web", 0, "later", ""},       // rejects web later only
      GroupServiceRule{"lab dns", 1, "always", ""},  // allows the lab's DNS servers
      GroupServiceRule{"no such set", 0, "always", ""},
      GroupServiceRule{"all tcp", 0, "always", ""},  // then any other TCP is refused
  };
  // A group with no ranges, placed last, still takes every address that no earlier group claims,
  // host2 included.
  UserGroup everyone = Group("everyone", {});
  everyone.serviceDefault = 0;
  everyone.serviceRules = {GroupServiceRule{"web", 1, "no such schedule", ""}};  // bound to "always", the first
  src.users.groups = {a, everyone};
  AccessPolicy p(src);
  ASSERT_EQ(p.Group(0).serviceRules.size(), 4u);  // the rule naming no set is dropped
  // Read against the URL test below: set 1 ("web"), allow 1, and schedule 0, which the unknown
  // schedule name was bound to.
  EXPECT_EQ(p.Group(1).serviceRules, (std::vector<AccessRuleRef>{{1, 1, 0}}));

  const uint32_t host1 = Ip(192, 0, 2, 10), host2 = Ip(192, 0, 2, 11), server = Ip(198, 18, 0, 10);
  struct Case {
    uint32_t source;
    uint8_t protocol;
    uint32_t destination;
    uint16_t port;
    WeekSlot slot;
    bool allowed;
  };
  // host1 is in group A and host2 falls to "everyone". A's mail and web refusals hold only in
  // their own half hour, and "all tcp" refuses the rest of TCP.
  const Case cases[] = {
      {host1, kServiceTcp, server, 25, now, false},
      {host1, kServiceTcp, server, 25, later, false},  // "all tcp" catches it instead
      {host1, kServiceTcp, server, 80, now, false},
      {host1, kServiceTcp, server, 80, later, false},
      {host1, kServiceUdp, Ip(198, 51, 100, 53), 53, now, true},
      {host1, kServiceUdp, Ip(198, 51, 100, 55), 53, now, true},  // no rule matches: serviceDefault
      {host1, kServiceUdp, server, 25, now, true},                // protocol differs from every service
      {host2, kServiceTcp, server, 80, now, true},
      {host2, kServiceTcp, server, 25, now, false},  // everyone's default refuses
      {host2, kServiceUdp, server, 80, now, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.AllowsSession(c.source, c.protocol, c.destination, c.port, c.slot), c.allowed)
        << std::hex << c.source << std::dec << " " << int(c.protocol) << " port " << c.port << " slot " << c.slot.halfHour;
  }
  // Without groups no access rules apply.
  EXPECT_TRUE(AccessPolicy(PolicySources{}).AllowsSession(host1, kServiceTcp, server, 25, now));
}

// A rule naming a missing list ("gone") is dropped, a duplicate list name resolves to its first
// list (index 0, not 2), and the unknown schedule "nowhere" becomes 0. UrlListCount still counts
// the duplicate list.
TEST(AccessPolicy, UrlRulesResolveToTheFirstListOfTheirName) {
  PolicySources src;
  src.schedules = {Always("always"), Always("office")};
  src.urlLists = {{"news", "", {"a.b"}}, {"games", "", {"*.games.test"}}, {"news", "", {"x"}}};
  UserGroup g = Group("g", {});
  g.urlRules = {GroupUrlRule{"news", "office", "", 0}, GroupUrlRule{"gone", "always", "", 0},
                GroupUrlRule{"games", "nowhere", "", 1}};
  src.users.groups = {g};
  AccessPolicy p(src);
  EXPECT_EQ(p.Group(0).urlRules, (std::vector<AccessRuleRef>{{0, 0, 1}, {1, 1, 0}}));
  EXPECT_EQ(p.UrlListCount(), 3u);
  // True because "*.games.test" begins with "*.".
  EXPECT_TRUE(p.UrlWildcard());

  // "*." only counts at the start of a pattern.
  PolicySources inner;
  inner.urlLists = {{"l", "", {"a*.b", "x.*.y"}}};
  EXPECT_FALSE(AccessPolicy(inner).UrlWildcard());
}

// A list of 10,000 patterns read from its file: every one is found, and
// nothing that only resembles one.
TEST(AccessPolicy, ALongUrlListIsReadWhole) {
  console::UrlList big{"big", "", {}};
  for (int i = 0; i < 10000; ++i) big.patterns.push_back("host" + std::to_string(i) + ".test/");
  UrlListRead read = ReadUrlListFile(*console::WriteUrlListFile({big}));
  ASSERT_TRUE(read.damage.empty()) << read.damage;
  PolicySources src;
  src.urlLists = std::move(read.lists);
  AccessPolicy p(src);
  ASSERT_EQ(p.UrlListCount(), 1u);
  for (int i : {0, 1, 4999, 9999}) {
    EXPECT_EQ(p.UrlList(0).MatchUrl("host" + std::to_string(i) + ".test/index.html"), 1) << i;
  }
  EXPECT_EQ(p.UrlList(0).MatchUrl("host10000.test/"), 0);
  EXPECT_EQ(p.UrlList(0).MatchUrl("host12.test"), 0);
}

// 65536 + 81 must not wrap around to 81; port 0 was never added.
TEST(WebPortSet, HoldsWhatWasAddedAndNothingBeyondSixteenBits) {
  WebPortSet ports;
  ports.Add(80);
  ports.Add(8080);
  ports.Add(65535);
  ports.Add(65536 + 81);
  EXPECT_TRUE(ports.Contains(80));
  EXPECT_TRUE(ports.Contains(8080));
  EXPECT_TRUE(ports.Contains(65535));
  EXPECT_FALSE(ports.Contains(81));
  EXPECT_FALSE(ports.Contains(0));
}

// A sink that keeps the port it was opened for.
struct SinkLog {
  std::vector<uint16_t> opened;
  bool fail = false;
};
// Discards whatever is sent to it.
class KeptSink final : public LogSink {
 public:
  void Send(const void*, size_t) override {}
};
// The returned factory holds the log by reference, so the log must outlive the store that uses it.
ReportSinkFactory Factory(SinkLog& log) {
  return [&log](uint16_t port) -> Result<std::unique_ptr<LogSink>> {
    log.opened.push_back(port);
    if (log.fail) return MakeError(EADDRNOTAVAIL, "no socket");
    return std::unique_ptr<LogSink>(std::make_unique<KeptSink>());
  };
}

class PolicyDirTest : public ::testing::Test {
 protected:
  // Ends with a slash, because file paths are built by appending the file name.
  std::string Dir() const { return dir_.Path() + "/"; }
  void Write(std::string_view name, const std::vector<uint8_t>& bytes) {
    WriteBytes(Dir() + std::string(name), std::string(bytes.begin(), bytes.end()));
  }
  TempDir dir_;
};

// Reading a directory without its files creates them; the user file created this way turns
// urlFilter and dnsRule on.
TEST_F(PolicyDirTest, MissingFilesAreCreatedAndGiveNoGroups) {
  WebPortSet ports;
  PolicySources src = ReadPolicyFiles(Dir(), ports);
  EXPECT_TRUE(src.users.groups.empty());
  EXPECT_EQ(src.users.urlFilter, 1);  // the created file's defaults
  EXPECT_EQ(src.users.dnsRule, 1);
  ASSERT_EQ(src.schedules.size(), 1u);  // one all-week schedule
  // The three list files are created with the same 8 bytes; the user and schedule files only have
  // their sizes checked.
  const std::string empty("\x49\x19\x58\x26\0\0\0\0", 8);
  EXPECT_EQ(ReadBytes(Dir() + "FwHttpPort.Dat"), empty);
  EXPECT_EQ(ReadBytes(Dir() + "FwURL.Dat"), empty);
  EXPECT_EQ(ReadBytes(Dir() + "FwAccessService.Dat"), empty);
  EXPECT_EQ(ReadBytes(Dir() + "FwUserDefine.Dat").size(), 16u);
  EXPECT_EQ(ReadBytes(Dir() + "FwTimer.Dat").size(), 8u + 568u);

  // No console directory: nothing is read, every switch is 0.
  PolicySources none = ReadPolicyFiles("", ports);
  EXPECT_EQ(none.users.urlFilter, 0);
  EXPECT_TRUE(none.schedules.empty());
}

// Builds a version-1 file from version-2 bytes: the plain signature goes in bytes 0-3, version 1
// in bytes 8-11, and bytes 12-15 of the version-2 file are dropped. The upgrade must add those 4
// bytes back, keep the file's 0640 mode, and give urlLogDays 1.
TEST_F(PolicyDirTest, VersionOneFileIsRewrittenOnDiskAsVersionTwo) {
  UserGroup g = Group("A", {{Ip(192, 0, 2, 10), Ip(192, 0, 2, 10)}});
  console::UserDefineFile f;
  f.groups = {g, Group("everyone", {})};
  auto v2 = *console::WriteUserDefineFile(f);
  std::vector<uint8_t> v1(v2.begin(), v2.begin() + 12);
  StoreLe32(v1.data(), console::kDatSignature);
  v1[8] = 1;
  v1[9] = v1[10] = v1[11] = 0;
  v1.insert(v1.end(), v2.begin() + 16, v2.end());
  Write(console::kUserDefineFileName, v1);
  ::chmod((Dir() + "FwUserDefine.Dat").c_str(), 0640);

  WebPortSet ports;
  bool upgraded = false;
  PolicySources src = ReadPolicyFiles(Dir(), ports, &upgraded);
  EXPECT_TRUE(upgraded);
  EXPECT_EQ(src.users.groups.size(), 2u);
  EXPECT_EQ(src.users.urlLogDays, 1u);
  const std::string after = ReadBytes(Dir() + "FwUserDefine.Dat");
  ASSERT_EQ(after.size(), v1.size() + 4);
  EXPECT_EQ(LoadLe32(reinterpret_cast<const uint8_t*>(after.data())), console::kUserDefineV2Signature);
  struct stat st {};
  ASSERT_EQ(::stat((Dir() + "FwUserDefine.Dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // The next load finds version 2 and leaves the file alone.
  ReadPolicyFiles(Dir(), ports, &upgraded);
  EXPECT_FALSE(upgraded);
  EXPECT_EQ(ReadBytes(Dir() + "FwUserDefine.Dat"), after);

  // A version-1 file cut short is read as far as it goes and not rewritten.
  v1.pop_back();
  Write(console::kUserDefineFileName, v1);
  src = ReadPolicyFiles(Dir(), ports, &upgraded);
  EXPECT_FALSE(upgraded);
  EXPECT_EQ(src.users.groups.size(), 1u);
  EXPECT_EQ(ReadBytes(Dir() + "FwUserDefine.Dat").size(), v1.size());
}

// Only entries enabled with exactly 1 add a port. Ports added by one load stay in the set after a
// release and the next load.
TEST_F(PolicyDirTest, WebPortsOnlyGrowWhileTheEngineRuns) {
  Write(console::kWebPortFileName, *console::WriteWebPortFile({{"alt", "", 8080, 1}, {"off", "", 8081, 2}}));
  SinkLog sinks;
  PolicyStore store(Factory(sinks));
  store.LoadAccessPolicy(Dir());
  EXPECT_TRUE(store.WebPorts().Contains(8080));
  EXPECT_FALSE(store.WebPorts().Contains(8081));  // enabled must be exactly 1

  Write(console::kWebPortFileName, *console::WriteWebPortFile({{"http", "", 80, 1}}));
  store.ReleaseAccessPolicy();
  store.LoadAccessPolicy(Dir());
  EXPECT_TRUE(store.WebPorts().Contains(80));
  EXPECT_TRUE(store.WebPorts().Contains(8080));  // disabled by the console, examined until restart
}

// ZRCtrl.ini sets the report port, and the load opens that sink before anything else. Current and
// ReportSink are read under PolicyLock.
TEST_F(PolicyDirTest, StoreLoadsReleasesAndNeedsItsReportSocket) {
  WriteBytes(Dir() + "ZRCtrl.ini", "[PortUDPConnect]\nPortForUDPConnect=4242\n");
  console::UserDefineFile f;
  f.urlFilter = 1;
  f.urlLog = 1;
  f.urlLogDays = 3;
  f.groups = {Group("A", {}), Group("B", {})};
  Write(console::kUserDefineFileName, *console::WriteUserDefineFile(f));

  SinkLog sinks;
  PolicyStore store(Factory(sinks));
  EXPECT_EQ(store.Current(), nullptr);
  PolicyLoadResult r = store.LoadAccessPolicy(Dir());
  EXPECT_TRUE(r.loaded);
  EXPECT_EQ(r.groups, 2u);
  EXPECT_EQ(sinks.opened, (std::vector<uint16_t>{4242}));
  {
    std::lock_guard<std::mutex> guard(store.PolicyLock());
    ASSERT_NE(store.Current(), nullptr);
    EXPECT_EQ(store.Current()->GroupCount(), 2u);
    EXPECT_NE(store.ReportSink(), nullptr);
  }
  EXPECT_EQ(store.Switches(), (PolicySwitches{1, 1, 1, 3}));

  // Releasing drops the policy and the sink, and resets the switches to their defaults.
  store.ReleaseAccessPolicy();
  EXPECT_EQ(store.Current(), nullptr);
  EXPECT_EQ(store.ReportSink(), nullptr);
  EXPECT_EQ(store.Switches(), PolicySwitches{});

  // Without its report socket the load reads nothing else.
  sinks.fail = true;
  r = store.LoadAccessPolicy(Dir());
  EXPECT_FALSE(r.loaded);
  EXPECT_EQ(store.Current(), nullptr);

  // The default report port.
  sinks.fail = false;
  // Without ZRCtrl.ini the store opens port 1961.
  std::remove((Dir() + "ZRCtrl.ini").c_str());
  store.LoadAccessPolicy(Dir());
  EXPECT_EQ(sinks.opened.back(), 1961);
}

}  // namespace
}  // namespace zr::policy
