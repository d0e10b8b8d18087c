// "FwTimer.Dat": the console's weekly time schedules (little-endian).
//   0  u32  signature 0x26581949 (not examined by the readers)
//   4  u32  count of schedule records
//   8  568 x count  Schedule records, in the order the console wrote them
// Schedule, 568 bytes:
//   0    32  name, zero-terminated
//   32  200  description, zero-terminated
//   232 336  cells: 7 rows (0 = Monday .. 6 = Sunday) of 48 half hours
//            (0 = 00:00-00:29 .. 47 = 23:30-23:59); nonzero = active
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/ConsoleFiles.h"
#include "base/Result.h"

namespace zr::console {

inline constexpr size_t kScheduleHeaderSize = 8;
inline constexpr size_t kScheduleRecordSize = 568;
inline constexpr size_t kScheduleNameOffset = 0;
inline constexpr size_t kScheduleDescriptionOffset = 32;
inline constexpr size_t kScheduleCellsOffset = 232;
inline constexpr int kScheduleDays = 7;
inline constexpr int kScheduleHalfHours = 48;
inline constexpr size_t kScheduleCellCount = kScheduleDays * kScheduleHalfHours;  // 336

struct Schedule {
  std::string name;         // at most 31 bytes
  std::string description;  // at most 199 bytes
  std::array<uint8_t, kScheduleCellCount> cells{};  // [day * 48 + halfHour]
  bool operator==(const Schedule&) const = default;
};

// The one schedule of a file that the services create when the console has
// written none: name and description both text, active all week.
Schedule WholeWeekSchedule(std::string_view text);

struct ScheduleFile {
  uint32_t signature = kDatSignature;
  uint32_t count = 0;               // what the header promises
  std::vector<Schedule> schedules;  // the complete records present, at most count
  // The file ended before count records: the readers use what is there.
  bool Short() const { return schedules.size() < count; }
};

// Text fields end at their first NUL or at the field's end.
Schedule DecodeSchedule(std::span<const uint8_t, kScheduleRecordSize> record);
// EINVAL when a text does not fit its field with its terminator.
Status EncodeSchedule(const Schedule& schedule, std::span<uint8_t, kScheduleRecordSize> out);

// The header and the complete records that follow it, never more than count
// and never past the data; a damage report when not even the header is there.
Result<ScheduleFile> ParseScheduleFile(std::span<const uint8_t> data,
                                       std::string_view file = kScheduleFileName);
// Header {signature, schedules.size()} and the records.
Result<std::vector<uint8_t>> EncodeScheduleFile(std::span<const Schedule> schedules,
                                                uint32_t signature = kDatSignature);

// Reads path as ParseScheduleFile does (ENOENT when it does not exist).
Result<ScheduleFile> LoadScheduleFile(const std::string& path);
// Writes the file atomically (mode 0644). With createOnly an existing file is
// left alone and the result is EEXIST.
Status SaveScheduleFile(const std::string& path, std::span<const Schedule> schedules,
                        bool createOnly = false);

}  // namespace zr::console
