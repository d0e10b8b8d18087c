// The filter rules in force: the rule file of the security level set in
// "ZRCtrl.ini" ("FWFilterFile1.rul" .. "FWFilterFile4.rul", checked against
// its MD5 digest), the six default reject rules appended to it, the time
// schedules that switch rules on and off, and the six rule tables handed
// to the packet library for the LAN adapter and every WAN line. The three
// rule maps name the rule behind a rule-hit report.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "console/FilterRuleFile.h"
#include "firewall/AdapterBinding.h"
#include "firewall/Packet.h"
#include "policy/Schedule.h"

namespace zr {
class Clock;
}

namespace zr::fw {

using console::FilterRule;

// Load results of the rule file.
enum RuleFileResult : uint32_t {
  kRuleFileOk = 0,
  kRuleFileMissing = 1,   // no console directory, no such file, or a level outside 1-4
  kRuleFileUnreadable = 2,
  kRuleFileMalformed = 3, // wrong magic, or not 60 bytes plus whole records
  kRuleFileDamaged = 240, // the digest does not match
};

// A rule file is a few hundred records of 3436 bytes; a bigger one is
// refused before it is read whole.
inline constexpr size_t kRuleFileLimit = 16u << 20;

struct RuleFileContent {
  uint32_t baseId = 0;
  std::vector<FilterRule> rules;
};

// Console directory + "FWFilterFileN.rul" for [SL] SetLevel N of the console
// directory's "ZRCtrl.ini" (level 1 when that file does not load; for a
// level outside 1-4 the directory alone). False without a console directory.
bool GetRuleFilePath(std::string& path);
// Reads the file at path: its digest, magic and length, then its records;
// with addDefaults the six default rules follow.
uint32_t LoadRuleFileAt(const std::string& path, RuleFileContent& out, bool addDefaults);
// The same over the file's bytes: the digest, then magic and length.
uint32_t LoadRuleFileBytes(std::span<const uint8_t> bytes, RuleFileContent& out, bool addDefaults);
uint32_t LoadRuleFile(RuleFileContent& out, bool addDefaults);
// WAN TCP, UDP, ICMP, then LAN TCP, UDP, ICMP: reject everything, ids
// base+1 .. base+6.
std::vector<FilterRule> DefaultRules(uint32_t baseId);

// The six tables, indexed by TableIndex; an empty buffer is a table that
// does not exist.
enum TableIndex : int { kLanTcp, kLanUdp, kLanIcmp, kWanTcp, kWanUdp, kWanIcmp, kTableCount };
inline int TableOf(bool lan, uint8_t kind) { return (lan ? 0 : 3) + kind; }
using RuleTables = std::array<std::vector<uint8_t>, kTableCount>;

// Rule id -> the rule, per kind, as in force at the last load. The rule-hit
// callback reads them on the library's thread while a reload may replace
// them: a lock keeps the two apart.
class RuleMaps {
 public:
  using Map = std::unordered_map<uint32_t, FilterRule>;
  static constexpr size_t kBuckets = 1024;

  RuleMaps();
  // Empties the maps and sizes them afresh.
  void Reset();
  void Replace(std::array<Map, kKinds> maps);
  std::optional<FilterRule> Find(uint8_t kind, uint32_t id) const;
  size_t Size(uint8_t kind) const;

 private:
  mutable std::shared_mutex mutex_;
  std::array<Map, kKinds> maps_;
};

// What a rule list and the schedules give at one half hour of the week.
struct RuleSelection {
  std::array<std::vector<RuleEntry>, kTableCount> entries;
  std::array<RuleMaps::Map, kKinds> maps;
  int badKinds = 0;  // rules of a kind other than TCP, UDP, ICMP (skipped)
};
RuleSelection SelectRules(const std::vector<FilterRule>& rules, const ScheduleList& schedules, WeekSlot slot);

class FilterRules {
 public:
  // stopService sets the service's stop event (a binding failure during a
  // reload makes the firewall useless).
  FilterRules(Packet& packet, AdapterBinding& binding, const Clock& clock, std::function<void()> stopService);

  // Reads the rule file and rebuilds the tables and maps; false (and
  // nothing changed) when the file does not load.
  bool BuildRuleTables();
  // The whole reload: schedules, tables, binding, then the library's tables
  // of every bound adapter. False when the library keeps its old rules or
  // no adapter is bound.
  bool LoadRules();

  RuleMaps& Maps() { return maps_; }
  const RuleTables& Tables() const { return tables_; }
  const ScheduleList& Schedules() const { return schedules_; }
  void LoadSchedules();

 private:
  void ClearBound();

  Packet& packet_;
  AdapterBinding& binding_;
  const Clock& clock_;
  std::function<void()> stopService_;
  ScheduleList schedules_;
  RuleTables tables_;
  RuleMaps maps_;
};

}  // namespace zr::fw
