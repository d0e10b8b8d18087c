/*
 * Reads and writes the console's weekly schedule file. ParseScheduleFile walks the header with a
 * FileCursor and decodes as many whole 568-byte records as both the count and the data allow.
 * EncodeScheduleFile writes the header from the number of schedules and appends each record
 * through EncodeSchedule. LoadScheduleFile bounds its read by the header's count before parsing.
 * SaveScheduleFile encodes everything first, so a text that does not fit fails before anything is
 * written.
 */
#include "console/ScheduleFile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/Bytes.h"
#include "console/FileCursor.h"
#include "platform/registry/FileIo.h"

namespace zr::console {

Schedule WholeWeekSchedule(std::string_view text) {
  Schedule s;
  s.name = std::string(text);
  s.description = std::string(text);
  // A 1 in each of the 336 cells marks every half hour of every day active.
  s.cells.fill(1);
  return s;
}

Schedule DecodeSchedule(std::span<const uint8_t, kScheduleRecordSize> record) {
  Schedule s;
  s.name = LoadText(record.data() + kScheduleNameOffset, kNameWidth);
  s.description = LoadText(record.data() + kScheduleDescriptionOffset, kDescriptionWidth);
  // Cells are copied byte for byte, so any nonzero value comes back as it was stored.
  std::copy_n(record.data() + kScheduleCellsOffset, kScheduleCellCount, s.cells.begin());
  return s;
}

Status EncodeSchedule(const Schedule& schedule, std::span<uint8_t, kScheduleRecordSize> out) {
  // Zeroing first leaves terminators and padding at zero whatever the buffer held before.
  std::fill(out.begin(), out.end(), 0);
  if (Status s = StoreField(out, kScheduleNameOffset, kNameWidth, schedule.name, "schedule name"); !s) return s;
  if (Status s = StoreField(out, kScheduleDescriptionOffset, kDescriptionWidth, schedule.description,
                            "schedule description");
      !s) {
    return s;
  }
  std::copy(schedule.cells.begin(), schedule.cells.end(), out.begin() + kScheduleCellsOffset);
  return {};
}

Result<ScheduleFile> ParseScheduleFile(std::span<const uint8_t> data, std::string_view file) {
  FileCursor cursor(file, data);
  ScheduleFile out;
  auto signature = cursor.TakeLe32("signature");
  if (!signature) return signature.error();
  auto count = cursor.TakeLe32("schedule count");
  if (!count) return count.error();
  out.signature = *signature;
  out.count = *count;
  // A count larger than the data (a file cut short while the console wrote
  // it) yields the complete records that are there.
  size_t present = std::min<size_t>(out.count, cursor.Remaining() / kScheduleRecordSize);
  out.schedules.reserve(present);
  for (size_t i = 0; i < present; ++i) {
    auto record = cursor.Take(kScheduleRecordSize, "schedule record");
    if (!record) return record.error();
    out.schedules.push_back(DecodeSchedule(record->first<kScheduleRecordSize>()));
  }
  return out;
}

Result<std::vector<uint8_t>> EncodeScheduleFile(std::span<const Schedule> schedules, uint32_t signature) {
  std::vector<uint8_t> out;
  out.reserve(kScheduleHeaderSize + schedules.size() * kScheduleRecordSize);
  AppendLe32(out, signature);
  // The count written is the number of schedules given, not any count a parsed file once promised.
  AppendLe32(out, static_cast<uint32_t>(schedules.size()));
  for (const Schedule& s : schedules) {
    // AppendRecord grows out by one record and EncodeSchedule fills it in place; the first
    // schedule that fails ends the encoding with its error.
    if (Status e = EncodeSchedule(s, AppendRecord(out, kScheduleRecordSize).first<kScheduleRecordSize>()); !e) {
      return e.error();
    }
  }
  return out;
}

Result<ScheduleFile> LoadScheduleFile(const std::string& path) {
  auto opened = OpenRegularFile(path);
  if (!opened) return opened.error();
  int fd = opened.value();
  // Read no more than the header promises, so a wild count or a huge file
  // costs no more memory than the records that are really wanted.
  uint8_t header[kScheduleHeaderSize];
  // A header shorter than 8 bytes leaves limit at 8, and the parse below reports the damage.
  ssize_t got = ::pread(fd, header, sizeof header, 0);
  size_t limit = kScheduleHeaderSize;
  if (got == static_cast<ssize_t>(sizeof header)) {
    // Computed in 64 bits so a count near 0xFFFFFFFF times 568 cannot wrap; the min clamps it
    // where size_t is narrower. A count of 3 gives 8 + 3 * 568 = 1712 bytes.
    uint64_t want = kScheduleHeaderSize + uint64_t{LoadLe32(header + 4)} * kScheduleRecordSize;
    limit = static_cast<size_t>(std::min<uint64_t>(want, std::numeric_limits<size_t>::max()));
  }
  std::string data;
  Status read = ReadAll(fd, limit, data);
  ::close(fd);
  // EFBIG is not a failure here: the bytes read so far are parsed. Other errors keep their code
  // and gain the path in front of their text.
  if (!read && read.error().code != EFBIG) return MakeError(read.error().code, path + ": " + read.error().text);
  return ParseScheduleFile(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), path);
}

Status SaveScheduleFile(const std::string& path, std::span<const Schedule> schedules, bool createOnly) {
  // Encoding happens before any write, so a text too long for its field leaves the file on disk
  // untouched.
  auto bytes = EncodeScheduleFile(schedules);
  if (!bytes) return bytes.error();
  return WriteFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                             0644, createOnly);
}

}  // namespace zr::console
