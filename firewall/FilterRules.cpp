/*
 * Finds the rule file for the console's security level, checks its digest, parses its records and
 * appends six default rules. SelectRules keeps the enabled rules whose schedule is active, or not
 * found, at a given half hour. It splits them into per-kind id maps and six table entry lists.
 * FilterRules::LoadRules rebuilds the tables and then, inside one RuleUpdate, clears the adapters,
 * rebinds them, clears them again and hands each bound adapter its LAN or WAN tables. RuleMaps
 * keeps the maps behind a shared mutex, so Find can run while Replace swaps them.
 */
#include "firewall/FilterRules.h"

#include <sys/stat.h>

#include <mutex>
#include <new>

#include "console/ConsoleFiles.h"
#include "firewall/ErrorLog.h"
#include "firewall/FirewallStrings.h"
#include "platform/clock/Clock.h"
#include "platform/notify/Notify.h"
#include "platform/registry/FileIo.h"
#include "runtime/ConsoleKeys.h"
#include "runtime/IniFile.h"
#include "runtime/Logging.h"

namespace zr::fw {

bool GetRuleFilePath(std::string& path) {
  std::string dir = GetConsoleDir();
  if (dir.empty()) return false;
  IniFile ini;
  ini.SetPath(dir + ini::kConsoleIniFile);
  // If the ini loads but has no SetLevel, GetIntOrZero gives 0, so the path is the directory
  // alone. LoadRuleFileAt then reports it as missing. Level 2 picks kFilterFileNames[1].
  int32_t level = ini.Load() ? ini.GetIntOrZero(ini::kSetLevelSection, ini::kSetLevel) : 1;
  path = dir;
  if (level >= 1 && level <= 4) path += console::kFilterFileNames[level - 1];
  return true;
}

// Ids are pre-incremented, so baseId 100 gives 101..106. Side 0 comes first for TCP, UDP and ICMP,
// then side 1, and each rule covers every address and port.
std::vector<FilterRule> DefaultRules(uint32_t baseId) {
  std::vector<FilterRule> rules;
  uint32_t id = baseId;
  for (uint32_t side : {0u, 1u}) {
    for (uint8_t kind : {kKindTcp, kKindUdp, kKindIcmp}) {
      FilterRule r;
      r.marker = 255;
      r.enabled = 1;
      r.kind = kind;
      r.side = side;
      r.id = ++id;
      r.action = 0;
      r.sourceFirst = 0;
      r.sourceLast = 0xFFFFFFFF;
      r.destinationFirst = 0;
      r.destinationLast = 0xFFFFFFFF;
      if (kind == kKindIcmp) {
        r.icmpType = kIcmpAny;
        r.icmpCode = kIcmpAny;
      } else {
        r.sourcePortLast = 65535;
        r.destinationPortLast = 65535;
        r.tcpFlags = 63;
      }
      rules.push_back(std::move(r));
    }
  }
  return rules;
}

uint32_t LoadRuleFileAt(const std::string& path, RuleFileContent& out, bool addDefaults) {
  struct stat st {};
  // A missing path, a failed stat or a non-regular file all give kRuleFileMissing before anything
  // is read.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kRuleFileMissing;
  // One read serves the digest and the records, so both see the same bytes
  // even while the console replaces the file.
  auto bytes = ReadFileLimited(path, kRuleFileLimit);
  if (!bytes) {
    // A file that vanished after the stat counts as missing; a file over kRuleFileLimit (EFBIG)
    // counts as malformed.
    if (bytes.error().code == ENOENT) return kRuleFileMissing;
    return bytes.error().code == EFBIG ? kRuleFileMalformed : kRuleFileUnreadable;
  }
  return LoadRuleFileBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()),
                           out, addDefaults);
}

uint32_t LoadRuleFileBytes(std::span<const uint8_t> data, RuleFileContent& out, bool addDefaults) {
  // The digest is checked over the raw bytes before any record is parsed.
  if (!console::VerifyFilterDigest(data, "rule file")) return kRuleFileDamaged;
  auto parsed = console::ParseFilterRuleFile(data, "rule file");
  if (!parsed) return kRuleFileMalformed;
  out.baseId = parsed->baseId;
  out.rules = std::move(parsed->rules);
  // The defaults go after the file's rules, so their ids follow the file's own baseId.
  if (addDefaults) {
    auto defaults = DefaultRules(out.baseId);
    out.rules.insert(out.rules.end(), defaults.begin(), defaults.end());
  }
  return kRuleFileOk;
}

uint32_t LoadRuleFile(RuleFileContent& out, bool addDefaults) {
  std::string path;
  if (!GetRuleFilePath(path)) return kRuleFileMissing;
  return LoadRuleFileAt(path, out, addDefaults);
}

RuleMaps::RuleMaps() { Reset(); }

void RuleMaps::Reset() {
  std::unique_lock lock(mutex_);
  for (auto& m : maps_) {
    m = Map();
    // Each map is replaced by a fresh one before the reserve, which drops both its entries and its
    // old bucket array.
    m.reserve(kBuckets);
  }
}

void RuleMaps::Replace(std::array<Map, kKinds> maps) {
  std::unique_lock lock(mutex_);
  // The swap happens under the exclusive lock, so a Find sees either the whole old set or the
  // whole new one.
  maps_.swap(maps);
}

std::optional<FilterRule> RuleMaps::Find(uint8_t kind, uint32_t id) const {
  // An out-of-range kind is rejected before the lock is taken.
  if (kind >= kKinds) return std::nullopt;
  std::shared_lock lock(mutex_);
  auto it = maps_[kind].find(id);
  if (it == maps_[kind].end()) return std::nullopt;
  // A copy is returned, so the caller keeps no reference into a map that a later Replace may free.
  return it->second;
}

size_t RuleMaps::Size(uint8_t kind) const {
  std::shared_lock lock(mutex_);
  return kind < kKinds ? maps_[kind].size() : 0;
}

RuleSelection SelectRules(const std::vector<FilterRule>& rules, const ScheduleList& schedules, WeekSlot slot) {
  RuleSelection s;
  for (auto& m : s.maps) m.reserve(RuleMaps::kBuckets);
  for (const FilterRule& r : rules) {
    if (r.enabled == 0) continue;
    // A schedule that is not found leaves the rule in force all the time.
    if (const Schedule* schedule = FindSchedule(schedules, r.schedule); schedule && !IsScheduleActive(*schedule, slot))
      continue;
    // Kinds above ICMP would index past maps, so they are only counted.
    if (r.kind > kKindIcmp) {
      ++s.badKinds;
      continue;
    }
    // A later rule with the same id names the hits of both.
    s.maps[r.kind][r.id] = r;
    // TableOf treats side != 0 as LAN: a side 0 UDP rule goes to 3 + 1 = kWanUdp.
    s.entries[TableOf(r.side != 0, r.kind)].push_back(EntryOf(r));
  }
  return s;
}

FilterRules::FilterRules(Packet& packet, AdapterBinding& binding, const Clock& clock, std::function<void()> stopService)
    : packet_(packet), binding_(binding), clock_(clock), stopService_(std::move(stopService)) {}

void FilterRules::LoadSchedules() { (void)zr::LoadSchedules(schedules_); }

bool FilterRules::BuildRuleTables() {
  RuleFileContent file;
  uint32_t code = LoadRuleFile(file, /*addDefaults=*/true);
  if (code != kRuleFileOk) {
    FW_ERROR(code, kUnitMainThread);
    return false;
  }
  try {
    RuleSelection selection = SelectRules(file.rules, schedules_, CurrentWeekSlot(clock_));
    // One error line with code 15 is written for each rule whose kind was skipped.
    for (int i = 0; i < selection.badKinds; ++i) FW_ERROR(15, kUnitMainThread);
    maps_.Replace(std::move(selection.maps));
    // Every table is emptied first, so a kind with no entries this time leaves no table from the
    // previous load.
    for (auto& t : tables_) t = {};
    for (int t = 0; t < kTableCount; ++t) {
      if (selection.entries[t].empty()) continue;
      try {
        // t % kKinds turns a table index into its kind: t = 4 gives 1, which is UDP.
        tables_[t] = MakeRuleTable(static_cast<uint8_t>(t % kKinds), selection.entries[t]);
      } catch (const std::bad_alloc&) {
        Notify(kFirewallCaption, FwText(kStrAllocateFailed), kIconInformation);
        // Code 20 is used for a LAN table (t < 3) and 25 for a WAN table.
        FW_ERROR(t < kWanTcp ? 20 : 25, kUnitMainThread);
        return false;
      }
    }
  } catch (const std::exception&) {
    Notify(kFirewallCaption, FwText(kStrRuleFileUnreadable), kIconInformation);
    FW_ERROR(40, kUnitMainThread);
    return false;
  }
  return true;
}

void FilterRules::ClearBound() {
  // A zero handle is an unbound adapter and is skipped. A return of 0 from ClearFwRuleTable is
  // logged as 8 for the LAN and 9 for a WAN line.
  if (binding_.LanAdapter() != 0 && packet_.ClearFwRuleTable(binding_.LanAdapter(), kClearAllKinds) == 0)
    FW_ERROR(8, kUnitMainThread);
  for (uint32_t wan : binding_.WanAdapters())
    if (wan != 0 && packet_.ClearFwRuleTable(wan, kClearAllKinds) == 0) FW_ERROR(9, kUnitMainThread);
}

bool FilterRules::LoadRules() {
  LoadSchedules();
  if (!BuildRuleTables()) {
    FW_ERROR(3, kUnitMainThread);
    return false;
  }
  // Everything from the first clear to the last table is one update: the
  // library applies it at once, so no packet meets an adapter without rules.
  RuleUpdate update(packet_);
  // The first clear removes the tables from the adapters bound before this reload, because
  // BindAdapters may change the handles.
  ClearBound();
  if (binding_.BindAdapters() != kBindOk) {
    Notify(kFirewallCaption, FwText(kStrAdaptersUnusable), kIconInformation);
    ZR_LOG_ALWAYS(2, "%s", FwText(kStrAdaptersUnusable));
    FW_ERROR(10, kUnitMainThread);
    // A failed binding stops the whole service, not just this reload.
    if (stopService_) stopService_();
    return false;
  }
  bool anyWan = false;
  for (uint32_t h : binding_.WanAdapters()) anyWan = anyWan || h != 0;
  if (binding_.LanAdapter() == 0 && !anyWan) {
    FW_ERROR(5, kUnitMainThread);
    return false;
  }
  // The second clear covers the adapters that are bound now.
  ClearBound();
  if (uint32_t lan = binding_.LanAdapter(); lan != 0) {
    static constexpr uint32_t kLanErrors[] = {40, 50, 60};
    for (int kind = 0; kind < kKinds; ++kind) {
      auto& table = tables_[kLanTcp + kind];
      if (table.empty()) continue;
      // The one table buffer is retargeted to each adapter in turn before it is handed over, so
      // every WAN line gets the same WAN tables under its own handle.
      SetRuleTableAdapter(table, lan);
      if (packet_.SetFwRuleTable(table) == 0) FW_ERROR(kLanErrors[kind], kUnitMainThread);
    }
  }
  static constexpr uint32_t kWanErrors[] = {70, 80, 90};
  for (uint32_t wan : binding_.WanAdapters()) {
    if (wan == 0) continue;
    for (int kind = 0; kind < kKinds; ++kind) {
      auto& table = tables_[kWanTcp + kind];
      if (table.empty()) continue;
      SetRuleTableAdapter(table, wan);
      if (packet_.SetFwRuleTable(table) == 0) FW_ERROR(kWanErrors[kind], kUnitMainThread);
    }
  }
  // Failures of single tables are only logged; the reload still counts as done.
  return true;
}

}  // namespace zr::fw
