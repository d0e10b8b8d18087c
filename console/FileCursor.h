// A bounded walk through the bytes of one console file. Every take is checked
// against what is left, and a take that does not fit becomes a damage report
// naming the file, the offset and what was being read, so that a file with a
// count larger than its data is described instead of being read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"

namespace zr::console {

// Error code of every damage report (a file that is not what its format says).
inline constexpr int kDamaged = 74;  // EBADMSG

// "FILE: offset N: TEXT".
Error Damage(std::string_view file, size_t offset, std::string_view text);

class FileCursor {
 public:
  FileCursor(std::string_view file, std::span<const uint8_t> data) : file_(file), data_(data) {}

  size_t Offset() const { return offset_; }
  size_t Remaining() const { return data_.size() - offset_; }
  std::string_view File() const { return file_; }

  // The next n bytes; a damage report when fewer remain.
  Result<std::span<const uint8_t>> Take(size_t n, std::string_view what);
  Result<uint32_t> TakeLe32(std::string_view what);
  // The header of a rule file: size bytes opened by an 8-byte magic text.
  Result<std::span<const uint8_t>> TakeMagicHeader(size_t size, std::string_view magic);
  // A zero-terminated text of any length; the cursor moves past the NUL.
  Result<std::string> TakeCString(std::string_view what);
  // A damage report unless every byte has been taken.
  Status ExpectEnd() const;
  // A damage report at the current offset.
  Error DamageHere(std::string_view text) const { return Damage(file_, offset_, text); }
  // count records of size bytes each must fit in what is left.
  Status ExpectRecords(uint64_t count, size_t size, std::string_view what) const;

 private:
  std::string file_;
  std::span<const uint8_t> data_;
  size_t offset_ = 0;
};

// Appends size zero bytes to out and returns them for the record's fields.
std::span<uint8_t> AppendRecord(std::vector<uint8_t>& out, size_t size);
void AppendLe32(std::vector<uint8_t>& out, uint32_t value);

// Writes text into the field of width bytes at offset of record, zero-filled;
// an error naming the field when text and its terminator do not fit.
Status StoreField(std::span<uint8_t> record, size_t offset, size_t width, std::string_view text,
                  std::string_view field);

// A file of the .Dat family made of fixed-size records: u32 signature,
// u32 count, then count records of size bytes, nothing after them.
// decode(span) gives a record from its bytes; what names the records.
template <class T, class Decode>
Result<std::vector<T>> ParseCountedRecords(std::span<const uint8_t> bytes, std::string_view file, uint32_t signature,
                                           size_t size, std::string_view what, Decode decode) {
  FileCursor in(file, bytes);
  auto head = in.TakeLe32("signature");
  if (!head) return head.error();
  if (*head != signature) {
    char text[32];
    std::snprintf(text, sizeof text, "signature is not 0x%08x", signature);
    return Damage(file, 0, text);
  }
  auto count = in.TakeLe32("count");
  if (!count) return count.error();
  if (auto s = in.ExpectRecords(*count, size, what); !s) return s.error();
  std::vector<T> records;
  for (uint32_t i = 0; i < *count; ++i) records.push_back(decode(*in.Take(size, what)));
  if (auto s = in.ExpectEnd(); !s) return s.error();
  return records;
}

// The writing side: encode(record, span) fills one record's bytes and
// fails (naming the field) when a text does not fit; what names a record in
// the error ("web port 3: name is ...").
template <class T, class Encode>
Result<std::vector<uint8_t>> WriteCountedRecords(uint32_t signature, const std::vector<T>& records, size_t size,
                                                 std::string_view what, Encode encode) {
  std::vector<uint8_t> out;
  AppendLe32(out, signature);
  AppendLe32(out, static_cast<uint32_t>(records.size()));
  for (size_t i = 0; i < records.size(); ++i) {
    Status s = encode(records[i], AppendRecord(out, size));
    if (!s) return MakeError(s.error().code, std::string(what) + " " + std::to_string(i) + ": " + s.error().text);
  }
  return out;
}

}  // namespace zr::console
