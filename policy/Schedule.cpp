/*
 * Maps local times to half-hour slots of the week and answers whether a schedule is active in a
 * slot. The firewall asks each Schedule directly, while the NAT goes through ScheduleTable's
 * flattened cells. LoadSchedulesFrom makes sure a schedule file exists, creating a whole-week
 * default only where none stands, then parses it and hands over its complete records.
 */
#include "policy/Schedule.h"

#include <sys/stat.h>

#include <cerrno>

#include "runtime/IniFile.h"
#include "runtime/Logging.h"
#include "runtime/StringTable.h"

namespace zr {

namespace {

const StringEntry kScheduleStrings[] = {
    {kFirewallWholeDayString, "the whole day.", "全天"},
    {kNatWholeDayString, "the whole day.", "全天"},
};

bool InWeek(WeekSlot slot) {
  return slot.day >= 0 && slot.day < console::kScheduleDays && slot.halfHour >= 0 &&
         slot.halfHour < console::kScheduleHalfHours;
}

// Cells are row-major, 48 a day: Tuesday (day 1) at halfHour 21 is cell 69.
size_t CellIndex(WeekSlot slot) {
  return static_cast<size_t>(slot.day) * console::kScheduleHalfHours + static_cast<size_t>(slot.halfHour);
}

}  // namespace

WeekSlot WeekSlotOf(const std::tm& local) {
  WeekSlot slot;
  // Sunday 14:45 has tm_wday 0 and becomes day 6. 14 * 2, plus 1 for minutes from 30 on, gives
  // halfHour 29.
  slot.day = local.tm_wday == 0 ? 6 : local.tm_wday - 1;
  slot.halfHour = local.tm_hour * 2 + (local.tm_min >= 30 ? 1 : 0);
  return slot;
}

WeekSlot CurrentWeekSlot(const Clock& clock) { return WeekSlotOf(clock.LocalNow()); }

bool IsScheduleActive(const Schedule& schedule, WeekSlot slot) {
  return InWeek(slot) && schedule.cells[CellIndex(slot)] != 0;
}

const Schedule* FindSchedule(const ScheduleList& list, std::string_view name) {
  for (const Schedule& s : list) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const char* WholeDayText() { return StringTable(kScheduleStrings).Load(kFirewallWholeDayString); }

bool LoadSchedulesFrom(const std::string& path, std::string_view defaultName, ScheduleList& list) {
  list.clear();
  if (path.empty()) return false;
  struct stat st {};
  // Only a missing file leads to creation. Any other stat failure falls through to loading, which
  // reports the error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    const Schedule wholeWeek[] = {console::WholeWeekSchedule(defaultName)};
    // Created only where no file stands: when the console writes one at the
    // same moment, the console's file wins.
    Status created = console::SaveScheduleFile(path, wholeWeek, /*createOnly=*/true);
    // EEXIST means another writer created the file first, and that file is loaded instead.
    if (!created && created.error().code != EEXIST) {
      ZR_LOG(1, "FwTimer.Dat: %s", created.error().text.c_str());
      return false;
    }
  }
  auto file = console::LoadScheduleFile(path);
  if (!file) {
    ZR_LOG(1, "FwTimer.Dat: %s", file.error().text.c_str());
    return false;
  }
  if (file->Short()) {
    ZR_LOG(1, "FwTimer.Dat promises %u schedules and holds %zu", file->count, file->schedules.size());
  }
  list = std::move(file->schedules);
  return true;
}

bool LoadSchedules(ScheduleList& list, std::string_view defaultName) {
  std::string iniPath;
  if (!ReadIniPath(iniPath)) {
    list.clear();
    return false;
  }
  return LoadSchedulesFrom(DirectoryOf(iniPath) + std::string(console::kScheduleFileName), defaultName, list);
}

ScheduleTable::ScheduleTable(const ScheduleList& list) {
  cells_.reserve(list.size() * console::kScheduleCellCount);
  for (const Schedule& s : list) {
    cells_.insert(cells_.end(), s.cells.begin(), s.cells.end());
    names_.push_back(s.name);
  }
}

uint32_t ScheduleTable::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return static_cast<uint32_t>(i);
  }
  // An unknown name gets index 0, the same as the first schedule.
  return 0;
}

bool ScheduleTable::IsActive(uint32_t index, WeekSlot slot) const {
  // This is checked before the slot, so with no schedules even a slot outside the week is active.
  if (index >= names_.size()) return true;
  if (!InWeek(slot)) return false;
  // Index 1, day 1, halfHour 21 gives (1 * 7 + 1) * 48 + 21 = 405.
  size_t cell = (static_cast<size_t>(index) * console::kScheduleDays + static_cast<size_t>(slot.day)) *
                    console::kScheduleHalfHours +
                static_cast<size_t>(slot.halfHour);
  return cells_[cell] != 0;
}

}  // namespace zr
