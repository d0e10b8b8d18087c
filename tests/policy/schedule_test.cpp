/*
 * Tests the weekly schedule logic: turning local times into half-hour week slots, finding
 * schedules by name, and flattening them into a ScheduleTable of 336 cells each. It also tests
 * loading FwTimer.Dat from the console directory named in the registry. LoadSchedulesTest installs
 * a fake registry and a user language for each test. The loader writes a whole-week default file
 * when none exists, replaces the list on reload, keeps only whole records, and empties the list on
 * every failure.
 */
#include "policy/Schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/Bytes.h"
#include "platform/clock/fake_clock.h"
#include "platform/registry/fake_registry.h"
#include "runtime/StringTable.h"
#include "tests/platform/registry/temp_dir.h"

namespace zr {
namespace {

using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

// Builds a time with only weekday, hour and minute set; every other field stays zero.
std::tm At(int wday, int hour, int minute) {
  std::tm t{};
  t.tm_wday = wday;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

Schedule OneCell(const std::string& name, WeekSlot slot) {
  Schedule s;
  s.name = name;
  // A schedule holds 48 half-hour cells per day, day 0 first, so slot {2, 20} is cell 2 * 48 + 20
  // = 116.
  s.cells[static_cast<size_t>(slot.day * 48 + slot.halfHour)] = 1;
  return s;
}

TEST(WeekSlot, FromLocalTime) {
  struct Case {
    std::tm time;
    WeekSlot slot;
  };
  const Case cases[] = {
      {At(6, 23, 45), {5, 47}},  // Saturday
      {At(0, 0, 0), {6, 0}},     // Sunday
      {At(1, 12, 30), {0, 25}},  // Monday
      {At(1, 0, 29), {0, 0}},
      {At(5, 10, 30), {4, 21}},
      {At(0, 23, 59), {6, 47}},
  };
  // tm_wday counts from Sunday while slots count from Monday: Saturday 23:45 becomes day 5,
  // half-hour 23 * 2 + 1 = 47.
  for (const Case& c : cases) {
    EXPECT_EQ(WeekSlotOf(c.time), c.slot) << c.time.tm_wday << " " << c.time.tm_hour << ":" << c.time.tm_min;
  }
}

TEST(WeekSlot, FromTheClockInLocalTime) {
  const char* saved = std::getenv("TZ");
  // Copied because the string from getenv may change once setenv runs; it is put back at the end
  // so later tests keep the machine's zone.
  std::string keep = saved ? saved : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  FakeClock clock(0, 1700000000);  // Tuesday 2023-11-14 22:13:20 UTC
  EXPECT_EQ(CurrentWeekSlot(clock), (WeekSlot{1, 44}));
  ::setenv("TZ", "Asia/Shanghai", 1);  // already Wednesday 06:13 there
  ::tzset();
  // Checked only where the zone data is installed.
  if (std::filesystem::exists("/usr/share/zoneinfo/Asia/Shanghai")) {
    EXPECT_EQ(CurrentWeekSlot(clock), (WeekSlot{2, 12}));
  }
  if (saved) {
    ::setenv("TZ", keep.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Schedules, ActiveCellsAndLookups) {
  const ScheduleList list = {OneCell("night", {0, 1}), OneCell("day", {2, 20}), OneCell("night", {3, 3})};
  EXPECT_TRUE(IsScheduleActive(list[0], {0, 1}));
  EXPECT_FALSE(IsScheduleActive(list[0], {0, 2}));
  // A day of 7 or a half-hour of 48 lies outside the week and is never active.
  EXPECT_FALSE(IsScheduleActive(list[0], {7, 1}));
  EXPECT_FALSE(IsScheduleActive(list[0], {0, 48}));

  // Two schedules with one name: both services use the first.
  EXPECT_EQ(FindSchedule(list, "night"), &list[0]);
  // Names are compared case-sensitively.
  EXPECT_EQ(FindSchedule(list, "Night"), nullptr);
  EXPECT_EQ(FindSchedule(list, "none"), nullptr);

  ScheduleTable table(list);
  ASSERT_EQ(table.Size(), 3u);
  EXPECT_EQ(table.Names(), (std::vector<std::string>{"night", "day", "night"}));
  ASSERT_EQ(table.Cells().size(), 3u * 336);
  EXPECT_EQ(table.IndexOf("day"), 1u);
  EXPECT_EQ(table.IndexOf("night"), 0u);
  EXPECT_EQ(table.IndexOf("none"), 0u);  // bound to the file's first schedule
  // The cell of schedule i for (day, halfHour) is byte (i * 7 + day) * 48 + halfHour.
  EXPECT_EQ(table.Cells()[(1 * 7 + 2) * 48 + 20], 1);
  EXPECT_EQ(table.Cells()[(2 * 7 + 3) * 48 + 3], 1);
  EXPECT_TRUE(table.IsActive(1, {2, 20}));
  EXPECT_FALSE(table.IsActive(1, {0, 1}));
  EXPECT_TRUE(table.IsActive(2, {3, 3}));
  EXPECT_FALSE(table.IsActive(0, {3, 3}));

  // With no schedules every name maps to index 0 and every slot counts as active.
  ScheduleTable empty{ScheduleList{}};
  EXPECT_EQ(empty.IndexOf("night"), 0u);
  EXPECT_TRUE(empty.IsActive(0, {4, 4}));
}

class LoadSchedulesTest : public ::testing::Test {
 protected:
  // Each test reads the console path from this fake registry and names the default schedule in
  // English unless it sets another language.
  void SetUp() override {
    SetProcessRegistry(&registry_);
    SetUserLanguage(Language::English);
  }
  void TearDown() override {
    SetProcessRegistry(nullptr);
    ResetUserLanguage();
  }
  void PointConsoleAt(const std::string& dir) {
    // The loader takes the directory of this ini path and looks for FwTimer.Dat there.
    ASSERT_TRUE(registry_.SetValue(kConsoleKey, "inipath", RegValue::String(dir + "/ZRCtrl.ini")));
  }

  TempDir dir_;
  FakeRegistry registry_;
};

TEST_F(LoadSchedulesTest, MissingFileBecomesTheWholeWeek) {
  for (Language language : {Language::English, Language::Chinese}) {
    SetUserLanguage(language);
    const std::string text = language == Language::English ? "the whole day." : "全天";
    TempDir console;
    PointConsoleAt(console.Path());
    ScheduleList list;
    ASSERT_TRUE(LoadSchedules(list));

    std::string bytes = ReadBytes(console / "FwTimer.Dat");
    // One record: the name at record offset 0 and again at 32, then 336 cells from offset 232, all
    // set, so 232 + 336 = 568.
    ASSERT_EQ(bytes.size(), 8u + 568);
    std::string expected(8 + 568, '\0');
    auto* p = reinterpret_cast<uint8_t*>(expected.data());
    StoreLe32(p, 0x26581949);
    StoreLe32(p + 4, 1);
    std::copy(text.begin(), text.end(), expected.begin() + 8);
    std::copy(text.begin(), text.end(), expected.begin() + 8 + 32);
    std::fill(expected.begin() + 8 + 232, expected.end(), '\1');
    EXPECT_EQ(bytes, expected);

    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, text);
    const Schedule* bound = FindSchedule(list, text);
    ASSERT_NE(bound, nullptr);
    for (int day = 0; day < 7; ++day) {
      for (int h = 0; h < 48; ++h) EXPECT_TRUE(IsScheduleActive(*bound, {day, h}));
    }
  }
}

TEST_F(LoadSchedulesTest, NothingLoadsWithoutTheConsoleDirectory) {
  // A stale list is cleared even when loading fails.
  ScheduleList list = {OneCell("stale", {0, 0})};
  EXPECT_FALSE(LoadSchedules(list));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(LoadSchedulesFrom("", "the whole day.", list));
}

TEST_F(LoadSchedulesTest, ReloadSeesTheConsolesNewFile) {
  PointConsoleAt(dir_.Path());
  const std::string path = dir_ / "FwTimer.Dat";
  ASSERT_TRUE(console::SaveScheduleFile(path, std::vector<Schedule>{OneCell("work", {0, 20})}));
  ScheduleList list;
  ASSERT_TRUE(LoadSchedules(list));
  EXPECT_TRUE(IsScheduleActive(*FindSchedule(list, "work"), {0, 20}));

  ASSERT_TRUE(console::SaveScheduleFile(path, std::vector<Schedule>{OneCell("work", {0, 21}), OneCell("x", {1, 1})}));
  ASSERT_TRUE(LoadSchedules(list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(IsScheduleActive(*FindSchedule(list, "work"), {0, 20}));
  EXPECT_TRUE(IsScheduleActive(*FindSchedule(list, "work"), {0, 21}));

  // The console's file was cut after the first record: that one is used.
  std::string bytes = ReadBytes(path);
  // 8 + 568 keeps the header and the first record; the extra 100 bytes are only part of the second
  // record.
  WriteBytes(path, bytes.substr(0, 8 + 568 + 100));
  ASSERT_TRUE(LoadSchedules(list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "work");
}

TEST_F(LoadSchedulesTest, UnreadableFilesFailWithAnEmptyList) {
  ScheduleList list;
  const std::string path = dir_ / "FwTimer.Dat";
  // A directory at the file's path cannot be read as a file.
  std::filesystem::create_directory(path);
  list = {OneCell("stale", {0, 0})};
  EXPECT_FALSE(LoadSchedulesFrom(path, "the whole day.", list));
  EXPECT_TRUE(list.empty());

  std::filesystem::remove(path);
  // Three bytes are shorter than the signature.
  WriteBytes(path, "\x49\x19\x58");
  list = {OneCell("stale", {0, 0})};
  EXPECT_FALSE(LoadSchedulesFrom(path, "the whole day.", list));
  EXPECT_TRUE(list.empty());

  // A console directory that does not exist: the default cannot be created.
  EXPECT_FALSE(LoadSchedulesFrom(dir_ / "gone/FwTimer.Dat", "the whole day.", list));
}

}  // namespace
}  // namespace zr
