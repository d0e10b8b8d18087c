/*
 * Checks the schedule file codec: an 8-byte header of signature and count, then 568-byte records
 * of a 32-byte name, a 200-byte description and 336 one-byte cells, 48 per day for seven days. The
 * tests fix the encoded bytes, the text widths and their terminator rule, and the reader's
 * tolerance of short files. They also cover saving and loading through a temporary directory,
 * including a refused overwrite. Parsing keeps whatever signature and count it finds and decodes
 * only the whole records present, up to the count.
 */
#include "console/ScheduleFile.h"

#include <gtest/gtest.h>

#include "base/Bytes.h"
#include "tests/platform/registry/temp_dir.h"

namespace zr::console {
namespace {

using zr::testing::ReadBytes;
using zr::testing::TempDir;
using zr::testing::WriteBytes;

// Cells 18 to 35 of days 0 to 4 are set: 18 cells each for five days, at index day × 48 + hour.
Schedule OfficeHours() {
  Schedule s;
  s.name = "Work";
  s.description = "Office hours";
  for (int day = 0; day < 5; ++day) {
    for (int h = 18; h < 36; ++h) s.cells[day * 48 + h] = 1;
  }
  return s;
}

// Lets a vector be passed where ParseScheduleFile takes a span of bytes.
std::span<const uint8_t> Bytes(const std::vector<uint8_t>& v) { return v; }

TEST(ScheduleFile, GoldenBytes) {
  auto bytes = EncodeScheduleFile(std::vector<Schedule>{OfficeHours()});
  ASSERT_TRUE(bytes);
  std::vector<uint8_t> expected(8 + 568, 0);
  // Little-endian signature 0x26581949 (which the parse below must report as kDatSignature), then
  // a count of 1.
  const uint8_t header[] = {0x49, 0x19, 0x58, 0x26, 0x01, 0x00, 0x00, 0x00};
  std::copy(std::begin(header), std::end(header), expected.begin());
  std::string_view name = "Work", description = "Office hours";
  std::copy(name.begin(), name.end(), expected.begin() + 8);
  std::copy(description.begin(), description.end(), expected.begin() + 8 + 32);
  for (int day = 0; day < 5; ++day) {
    // Cells start at 8 + 232, after the 32 name bytes and 200 description bytes.
    for (int h = 18; h < 36; ++h) expected[8 + 232 + day * 48 + h] = 1;
  }
  EXPECT_EQ(bytes.value(), expected);

  auto file = ParseScheduleFile(Bytes(expected));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->signature, kDatSignature);
  ASSERT_EQ(file->schedules.size(), 1u);
  EXPECT_EQ(file->schedules[0], OfficeHours());
}

TEST(ScheduleFile, TextFieldsAndTheirWidths) {
  Schedule s = OfficeHours();
  std::array<uint8_t, kScheduleRecordSize> record{};
  // 31 and 199 characters leave room for a terminator; one more in either field is refused with
  // EINVAL.
  s.name = std::string(31, 'n');
  s.description = std::string(199, 'd');
  ASSERT_TRUE(EncodeSchedule(s, record));
  EXPECT_EQ(DecodeSchedule(record), s);

  s.name = std::string(32, 'n');
  EXPECT_EQ(EncodeSchedule(s, record).error().code, EINVAL);
  s.name = "ok";
  s.description = std::string(200, 'd');
  EXPECT_EQ(EncodeSchedule(s, record).error().code, EINVAL);

  // A name that fills its field without a terminator stops at the field.
  record.fill('x');
  EXPECT_EQ(DecodeSchedule(record).name, std::string(32, 'x'));
  EXPECT_EQ(DecodeSchedule(record).description, std::string(200, 'x'));
}

TEST(ScheduleFile, ShortAndOddFiles) {
  struct Case {
    size_t size;
    uint32_t count;
    bool ok;
    size_t schedules;
  };
  // Fewer than 8 bytes fail; otherwise the record count decoded is the lesser of the count and the
  // whole records present. For example, 8 + 2 × 568 - 1 bytes with a count of 2 yields 1 schedule
  // and Short() is true.
  const Case cases[] = {
      {0, 0, false, 0},
      {7, 0, false, 0},
      {8, 0, true, 0},
      {8, 2, true, 0},
      {8 + 568, 2, true, 1},
      {8 + 2 * 568 - 1, 2, true, 1},
      {8 + 2 * 568, 2, true, 2},
      {8 + 3 * 568 + 5, 2, true, 2},  // what follows count records is not read
      {8 + 568, 0xFFFFFFFFu, true, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data(c.size, 0);
    if (c.size >= 8) {
      StoreLe32(data.data(), 0x12345678);  // not examined
      StoreLe32(data.data() + 4, c.count);
    }
    auto file = ParseScheduleFile(Bytes(data));
    ASSERT_EQ(file.ok(), c.ok) << c.size;
    if (!c.ok) continue;
    EXPECT_EQ(file->signature, 0x12345678u);
    EXPECT_EQ(file->count, c.count);
    EXPECT_EQ(file->schedules.size(), c.schedules) << c.size;
    // Short() holds exactly when fewer records were read than the header's count.
    EXPECT_EQ(file->Short(), c.schedules < c.count);
  }
}

TEST(ScheduleFile, SaveAndLoad) {
  TempDir dir;
  const std::string path = dir / "FwTimer.Dat";
  // Loading before anything is saved reports ENOENT.
  EXPECT_EQ(LoadScheduleFile(path).error().code, ENOENT);

  Schedule second = WholeWeekSchedule("the whole day.");
  const std::vector<Schedule> schedules = {OfficeHours(), second};
  ASSERT_TRUE(SaveScheduleFile(path, schedules));
  // 8 header bytes plus two 568-byte records, 1144 in all.
  EXPECT_EQ(ReadBytes(path).size(), 8u + 2 * 568);
  auto loaded = LoadScheduleFile(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->schedules, schedules);

  // createOnly never replaces what stands there.
  EXPECT_EQ(SaveScheduleFile(path, std::vector<Schedule>{second}, true).error().code, EEXIST);
  EXPECT_EQ(LoadScheduleFile(path)->schedules, schedules);

  // A count far beyond the file reads the records that are there.
  std::string bytes = ReadBytes(path);
  StoreLe32(reinterpret_cast<uint8_t*>(bytes.data()) + 4, 0xFFFFFFFFu);
  WriteBytes(path, bytes);
  loaded = LoadScheduleFile(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->schedules, schedules);
  EXPECT_TRUE(loaded->Short());

  // Three bytes cannot hold the 8-byte header, so loading fails.
  WriteBytes(path, "abc");
  EXPECT_FALSE(LoadScheduleFile(path));
}

}  // namespace
}  // namespace zr::console
