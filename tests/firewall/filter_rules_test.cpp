// The rule file of the level in force, the rules a half hour puts in force,
// and the reload that hands the six tables to the packet library.
#include <gtest/gtest.h>

#include "console/ConsoleFiles.h"
#include "firewall/FilterRules.h"
#include "tests/firewall/FirewallTestKit.h"

namespace zr::fw {
namespace {

using console::Schedule;
using test::FirewallTest;
using test::kLan;
using test::kWan1;
using test::kWan2;
using test::Rule;

// Cells are indexed as day * 48 + half hour, with days 0 to 4 counted from Monday. For example,
// Monday 10:30 is cell 21, inside 16 to 35.
Schedule Office() {
  Schedule s;
  s.name = "office";
  for (int day = 0; day < 5; ++day)
    for (int h = 16; h < 36; ++h) s.cells[day * 48 + h] = 1;  // 08:00-18:00
  return s;
}

class RuleFileTest : public FirewallTest {};

TEST_F(RuleFileTest, PathFollowsTheLevel) {
  struct Case {
    const char* level;  // nullptr: key missing
    bool writeIni;
    std::string want;
  } cases[] = {
      {"2", true, "FWFilterFile2.rul"}, {"4", true, "FWFilterFile4.rul"}, {nullptr, true, ""},
      {"5", true, ""},                  {"0", true, ""},                  {"3", false, "FWFilterFile1.rul"},
  };
  for (const Case& c : cases) {
    if (c.level) {
      Set("SL", "SetLevel", c.level);
    } else {
      Unset("SL", "SetLevel");
    }
    WriteIni();
    // The ini is written with level 3 and then deleted, so the fallback comes from the missing
    // file, not from the level.
    if (!c.writeIni) ::unlink((dir + "ZRCtrl.ini").c_str());
    std::string path;
    ASSERT_TRUE(GetRuleFilePath(path));
    EXPECT_EQ(path, dir + c.want) << (c.level ? c.level : "missing");
  }
  // A failing registry is the only case here where GetRuleFilePath returns false.
  registry.FailWith(MakeError(EIO, "no registry"));
  std::string path;
  EXPECT_FALSE(GetRuleFilePath(path));
}

TEST_F(RuleFileTest, LoadCodes) {
  RuleFileContent out;
  EXPECT_EQ(LoadRuleFile(out, true), kRuleFileMissing);  // level 1, no file
  Set("SL", "SetLevel", "5");
  WriteIni();
  WriteRules(1, {});
  // Level 5 gives the directory as the path, so the call reports the file as missing even though
  // FWFilterFile1.rul exists.
  EXPECT_EQ(LoadRuleFile(out, true), kRuleFileMissing);  // the path names the directory

  Set("SL", "SetLevel", "1");
  WriteIni();
  WriteRules(1, {Rule(1, kKindTcp, true, true)});
  std::string path = dir + "FWFilterFile1.rul";
  std::string good = test::ReadFile(path);
  // A 60-byte header followed by one 3436-byte record per rule.
  ASSERT_EQ(good.size(), 60u + 3436u);
  EXPECT_EQ(LoadRuleFile(out, true), kRuleFileOk);

  // The digest is compared byte for byte with lower-case digits.
  std::string upper = good;
  // Bytes 24 to 55 hold the digest text. Upper-casing it is enough for the load to fail as
  // damaged.
  for (size_t i = 24; i < 56; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  ASSERT_NE(upper, good);
  test::WriteFile(path, upper);
  EXPECT_EQ(LoadRuleFile(out, true), kRuleFileDamaged);

  // Truncated at every length: never loads, and short files fail the digest.
  for (size_t length = 0; length < good.size(); length += (length < 70 ? 1 : 97)) {
    test::WriteFile(path, good.substr(0, length));
    EXPECT_NE(LoadRuleFile(out, true), kRuleFileOk) << length;
    if (length < 57) {
      EXPECT_EQ(LoadRuleFile(out, true), kRuleFileDamaged) << length;
    }
  }

  // A good digest over a wrong magic, or over a partial record: 3.
  auto withDigest = [](std::string bytes) {
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::string digest = console::FilterDigest(b);
    std::copy(digest.begin(), digest.end(), bytes.begin() + 24);
    bytes[56] = 0;
    return bytes;
  };
  std::string wrongMagic = good;
  wrongMagic[0] = 'x';
  test::WriteFile(path, withDigest(wrongMagic));
  EXPECT_EQ(LoadRuleFile(out, true), kRuleFileMalformed);
  test::WriteFile(path, withDigest(good.substr(0, 60 + 3000)));
  EXPECT_EQ(LoadRuleFile(out, true), kRuleFileMalformed);
  // Appending a whole zero record still loads, and it counts as a rule: 2 records plus 6 defaults.
  test::WriteFile(path, withDigest(good + std::string(3436, '\0')));
  EXPECT_EQ(LoadRuleFile(out, true), kRuleFileOk);
  EXPECT_EQ(out.rules.size(), 2u + 6u);
}

TEST_F(RuleFileTest, AHeaderOnlyFileGivesTheSixDefaultRules) {
  // With base id 500, the defaults get ids 501 to 506.
  WriteRules(1, {}, 500);
  RuleFileContent out;
  ASSERT_EQ(LoadRuleFile(out, true), kRuleFileOk);
  ASSERT_EQ(out.rules.size(), 6u);
  const uint8_t kinds[] = {kKindTcp, kKindUdp, kKindIcmp, kKindTcp, kKindUdp, kKindIcmp};
  for (size_t i = 0; i < 6; ++i) {
    const FilterRule& r = out.rules[i];
    EXPECT_EQ(r.id, 501 + i);
    EXPECT_EQ(r.marker, 255);
    EXPECT_EQ(r.kind, kinds[i]);
    // The first three defaults have side 0 and the last three side 1, the side value Rule gives to
    // LAN rules. Each triple is TCP, UDP, ICMP.
    EXPECT_EQ(r.side, i < 3 ? 0u : 1u);
    EXPECT_EQ(r.action, 0);
    EXPECT_EQ(r.sourceLast, 0xFFFFFFFFu);
    EXPECT_EQ(r.destinationLast, 0xFFFFFFFFu);
    if (r.kind == kKindIcmp) {
      EXPECT_EQ(r.icmpType, 20);
      EXPECT_EQ(r.icmpCode, 20);
    } else {
      EXPECT_EQ(r.destinationPortLast, 65535);
      EXPECT_EQ(r.tcpFlags, 63);
    }
  }
}

TEST(SelectRules, SchedulesDisabledRulesBadKindsAndRepeatedIds) {
  std::vector<FilterRule> rules{
      Rule(1, kKindTcp, true, true, "office web", "office"),
      Rule(2, kKindTcp, true, true, "unknown schedule", "no such schedule"),
      Rule(3, kKindUdp, false, true, "off"),
      Rule(4, 3, true, true, "kind 3"),
      Rule(5, kKindIcmp, false, false, "first five"),
      Rule(5, kKindIcmp, false, true, "second five"),
  };
  // Rule 3 is disabled, so it appears at neither time.
  rules[2].enabled = 0;
  ScheduleList schedules{Office()};
  // Monday 10:30 is half hour 21, inside office hours.
  RuleSelection at1030 = SelectRules(rules, schedules, WeekSlot{0, 21});
  ASSERT_EQ(at1030.entries[kLanTcp].size(), 2u);
  EXPECT_EQ(at1030.entries[kLanTcp][0].id, 1u);
  EXPECT_EQ(at1030.entries[kLanTcp][1].id, 2u);
  EXPECT_TRUE(at1030.entries[kWanUdp].empty());
  EXPECT_EQ(at1030.badKinds, 1);
  ASSERT_EQ(at1030.entries[kWanIcmp].size(), 2u);  // both reach the library
  EXPECT_EQ(at1030.maps[kKindIcmp].at(5).name, "second five");  // the log names the later one

  // On Sunday in the same half hour, the office schedule is off, so rule 1 is gone from both the
  // table and the name map.
  RuleSelection sunday = SelectRules(rules, schedules, WeekSlot{6, 21});
  ASSERT_EQ(sunday.entries[kLanTcp].size(), 1u);
  EXPECT_EQ(sunday.entries[kLanTcp][0].id, 2u);
  EXPECT_FALSE(sunday.maps[kKindTcp].count(1));
}

class LoadRulesTest : public FirewallTest {
 protected:
  // `binding` is declared before `rules`, so it is built first. This matters because FilterRules
  // is handed a reference to it. The last argument counts the stop requests.
  LoadRulesTest() : binding(packet, netlink), rules(packet, binding, clock, [this] { ++stops; }) {}
  std::vector<PacketCall> Sets() const { return packet.CallsOf("SetFwRuleTable"); }
  AdapterBinding binding;
  FilterRules rules;
  int stops = 0;
};

TEST_F(LoadRulesTest, ClearsThenSetsEveryTableOfEveryBoundAdapterInOneUpdate) {
  WriteRules(1, {Rule(1, kKindTcp, true, true, "lan web"), Rule(2, kKindUdp, false, true, "wan dns")});
  ASSERT_TRUE(rules.LoadRules());
  // Each update opens with BeginRuleUpdate and the adapter query, clears one table per bound
  // adapter (LAN, wan1, wan2), and closes with EndRuleUpdate.
  std::vector<std::string> want{"BeginRuleUpdate", "PacketGetLowerAdapterInfo", "ClearFwRuleTable",
                                "ClearFwRuleTable", "ClearFwRuleTable"};
  std::vector<std::string> names = packet.Names();
  ASSERT_GE(names.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5), want);
  EXPECT_EQ(names.back(), "EndRuleUpdate");
  // LAN: TCP, UDP, ICMP; then each line: TCP, UDP, ICMP.
  auto sets = Sets();
  ASSERT_EQ(sets.size(), 9u);
  uint32_t adapters[] = {kLan, kLan, kLan, kWan1, kWan1, kWan1, kWan2, kWan2, kWan2};
  for (size_t i = 0; i < sets.size(); ++i) {
    EXPECT_EQ(sets[i].adapter, adapters[i]) << i;
    // The value passed with each table is its kind: 0, 1 and 2 in the order TCP, UDP, ICMP.
    EXPECT_EQ(sets[i].value, i % 3) << i;  // the kind
  }
  auto lanTcp = DecodeRuleTable(sets[0].bytes);
  ASSERT_EQ(lanTcp->entries.size(), 2u);
  EXPECT_EQ(lanTcp->entries[0].id, 1u);
  // With base id 100, the defaults go WAN TCP 101, WAN UDP 102, WAN ICMP 103, then LAN TCP 104,
  // and each default follows that table's own rules.
  EXPECT_EQ(lanTcp->entries[1].id, 104u);  // the LAN TCP default rule comes last
  auto wanUdp = DecodeRuleTable(sets[4].bytes);
  ASSERT_EQ(wanUdp->entries.size(), 2u);
  EXPECT_EQ(wanUdp->entries[1].id, 102u);
  EXPECT_TRUE(ErrorCodes().empty());
  EXPECT_EQ(rules.Maps().Find(kKindUdp, 2)->name, "wan dns");
}

TEST_F(LoadRulesTest, AFileThatDoesNotLoadLeavesTheLibraryAlone) {
  WriteRules(1, {Rule(1, kKindTcp, true, true)});
  ASSERT_TRUE(rules.LoadRules());
  packet.ClearCalls();
  std::string path = dir + "FWFilterFile1.rul";
  std::string bytes = test::ReadFile(path);
  // Offset 100 is inside the first record, past the 60-byte header.
  bytes[100] ^= 1;  // a changed record: the digest no longer matches
  test::WriteFile(path, bytes);
  EXPECT_FALSE(rules.LoadRules());
  // A failed load makes no library call at all, not even BeginRuleUpdate.
  EXPECT_TRUE(packet.Calls().empty());
  EXPECT_EQ(ErrorCodes(), (std::vector<uint32_t>{0xf0, 3}));
  EXPECT_TRUE(rules.Maps().Find(kKindTcp, 1));  // the names stay those in force

  ClearErrorLog();
  ::unlink(path.c_str());
  // A missing file writes code 1, then the same closing code 3 as the damaged file.
  EXPECT_FALSE(rules.LoadRules());
  EXPECT_EQ(ErrorCodes(), (std::vector<uint32_t>{1, 3}));
}

TEST_F(LoadRulesTest, RefusedTablesAreRecordedAndTheRestStillTried) {
  WriteRules(1, {});
  // The fake answers 0 for every LAN UDP set and every set for wan2, and for clearing wan1. All
  // other calls get 1.
  packet.answer = [](const PacketCall& c) {
    if (c.name == "SetFwRuleTable") return (c.adapter == kLan && c.value == kKindUdp) || c.adapter == kWan2 ? 0u : 1u;
    if (c.name == "ClearFwRuleTable") return c.adapter == kWan1 ? 0u : 1u;
    return 1u;
  };
  ASSERT_TRUE(rules.LoadRules());  // first load: nothing bound to clear before binding
  // The refusals do not stop the loop: all nine tables are still sent.
  EXPECT_EQ(Sets().size(), 9u);
  EXPECT_EQ(ErrorCodes(), (std::vector<uint32_t>{9, 50, 70, 80, 90}));
}

TEST_F(LoadRulesTest, NothingBoundAndBindingFailures) {
  WriteRules(1, {});
  // No adapter of the library has a configured MAC.
  packet.SetAdapters({{9, {2, 9, 9, 9, 9, 9}, "other"}});
  EXPECT_FALSE(rules.LoadRules());
  // The binding's own failure code comes first, then the code of the load. The stop callback runs
  // once, and a notice is raised.
  EXPECT_EQ(ErrorCodes(), (std::vector<uint32_t>{22, 10}));
  EXPECT_EQ(stops, 1);
  ASSERT_EQ(notices.notices.size(), 1u);
  EXPECT_NE(notices.notices[0].text.find("Firewall workd abnormality"), std::string::npos);
  EXPECT_TRUE(Sets().empty());
}

TEST_F(LoadRulesTest, ARuleOfAnotherKindIsRecordedAndLeftOut) {
  WriteRules(1, {Rule(1, 3, true, true, "kind 3"), Rule(2, kKindTcp, true, true)});
  ASSERT_TRUE(rules.LoadRules());
  // The kind 3 rule writes code 15 and stays out of every table, while the load still succeeds.
  EXPECT_EQ(ErrorCodes(), std::vector<uint32_t>{15});
  auto lanTcp = DecodeRuleTable(Sets()[0].bytes);
  ASSERT_EQ(lanTcp->entries.size(), 2u);
  EXPECT_EQ(lanTcp->entries[0].id, 2u);
}

TEST_F(LoadRulesTest, ARuleAppearsAtTheHalfHourItsScheduleStarts) {
  Schedule evening;
  evening.name = "evening";
  evening.cells[0 * 48 + 21] = 1;  // Monday 10:30-10:59
  WriteSchedules({evening});
  WriteRules(1, {Rule(7, kKindTcp, true, false, "no telnet", "evening")});
  // 10:29:59 falls in half hour 20 and 10:30:00 in 21, one second apart.
  clock.SetNow(test::WeekTime(0, 10, 29, 59));
  ASSERT_TRUE(rules.LoadRules());
  EXPECT_EQ(DecodeRuleTable(Sets()[0].bytes)->entries.size(), 1u);  // the default rule only
  // The calls are cleared so Sets() sees only the second load's tables.
  packet.ClearCalls();
  clock.SetNow(test::WeekTime(0, 10, 30, 0));
  ASSERT_TRUE(rules.LoadRules());
  auto table = DecodeRuleTable(Sets()[0].bytes);
  ASSERT_EQ(table->entries.size(), 2u);
  EXPECT_EQ(table->entries[0].id, 7u);
}

}  // namespace
}  // namespace zr::fw
