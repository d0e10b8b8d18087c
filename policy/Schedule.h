// The console's weekly time schedules as the services hold them. A rule
// bound to a schedule is in force only in the half hours the schedule marks.
// The firewall keeps the list and looks schedules up by name; the NAT
// flattens them into one table indexed by position.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "console/ScheduleFile.h"
#include "platform/clock/Clock.h"

namespace zr {

using console::Schedule;

// A half hour of the week: day 0 = Monday .. 6 = Sunday, halfHour 0 .. 47.
struct WeekSlot {
  int day = 0;
  int halfHour = 0;
  bool operator==(const WeekSlot&) const = default;
};

// The slot of a local time (tm_wday 0 = Sunday becomes day 6).
WeekSlot WeekSlotOf(const std::tm& local);
WeekSlot CurrentWeekSlot(const Clock& clock);

// The schedule's cell for the slot is nonzero (false for a slot outside the
// week's 7 x 48).
bool IsScheduleActive(const Schedule& schedule, WeekSlot slot);

// The firewall's schedules, in file order.
using ScheduleList = std::vector<Schedule>;

// The first schedule whose name equals name byte for byte; nullptr when none
// has it (the firewall then keeps the rule in force all the time).
const Schedule* FindSchedule(const ScheduleList& list, std::string_view name);

// String ids of "the whole day." in the firewall's and the NAT's tables.
inline constexpr int kFirewallWholeDayString = 124;
inline constexpr int kNatWholeDayString = 131;
// "the whole day." / "全天" in the user's language.
const char* WholeDayText();

// Loads console directory + "FwTimer.Dat" into list (always emptied first).
// A missing file is first created holding one schedule named and described
// defaultName, active all week. False when the console directory is not
// known (no "inipath"), or the file cannot be created, opened or read; the
// list is then empty. A file whose count promises more records than it holds
// gives the complete records that are there.
bool LoadSchedules(ScheduleList& list, std::string_view defaultName = WholeDayText());
// The same for a given file (path "" fails).
bool LoadSchedulesFrom(const std::string& path, std::string_view defaultName, ScheduleList& list);

// The NAT's schedules: block i holds the 336 cells of schedule i, so the
// cell for (day, halfHour) is byte (i * 7 + day) * 48 + halfHour; the names
// stand beside it in the same order.
class ScheduleTable {
 public:
  ScheduleTable() = default;
  explicit ScheduleTable(const ScheduleList& list);

  size_t Size() const { return names_.size(); }
  const std::vector<std::string>& Names() const { return names_; }
  const std::vector<uint8_t>& Cells() const { return cells_; }

  // The index of the first schedule named name, else 0 (the file's first).
  uint32_t IndexOf(std::string_view name) const;
  // Schedule index's cell for the slot is nonzero. An index with no
  // schedule behind it (the file held none) is in force all the time, as a
  // rule whose schedule the firewall cannot find.
  bool IsActive(uint32_t index, WeekSlot slot) const;

 private:
  std::vector<uint8_t> cells_;
  std::vector<std::string> names_;
};

}  // namespace zr
