/*
 * Gives the console's file parsers a bounds-checked reader and their writers helpers to append
 * records. FileCursor holds a span of the file and an offset. Take moves the offset only when
 * enough bytes remain, and the other readers build on it or follow the same rule. Failures carry
 * the file name and an offset so that the message points at the bad place. AppendRecord grows an
 * output vector by a zeroed record and hands back that slice for the caller to fill.
 */
#include "console/FileCursor.h"

#include "base/Bytes.h"

namespace zr::console {

Error Damage(std::string_view file, size_t offset, std::string_view text) {
  // Errors carry kDamaged and read like "DhcpIP.DAT: offset 12: ...".
  return MakeError(kDamaged, std::string(file) + ": offset " + std::to_string(offset) + ": " + std::string(text));
}

Result<std::span<const uint8_t>> FileCursor::Take(size_t n, std::string_view what) {
  // On a short read the offset stays put, so the message reports where the missing field starts.
  if (n > Remaining()) {
    return DamageHere(std::string(what) + " needs " + std::to_string(n) + " bytes, only " +
                      std::to_string(Remaining()) + " remain");
  }
  auto out = data_.subspan(offset_, n);
  offset_ += n;
  return out;
}

Result<uint32_t> FileCursor::TakeLe32(std::string_view what) {
  auto bytes = Take(4, what);
  if (!bytes) return bytes.error();
  return LoadLe32(bytes->data());
}

Result<std::span<const uint8_t>> FileCursor::TakeMagicHeader(size_t size, std::string_view magic) {
  // The start is kept because Take has moved past the header by the time the magic is compared.
  size_t at = offset_;
  auto header = Take(size, "header");
  if (!header) return header;
  // Only the first magic.size() bytes are compared, so the magic must not be longer than size.
  if (std::string_view(reinterpret_cast<const char*>(header->data()), magic.size()) != magic) {
    return Damage(file_, at, "magic is not \"" + std::string(magic) + "\"");
  }
  return header;
}

Result<std::string> FileCursor::TakeCString(std::string_view what) {
  // The scan starts at the current offset. The text excludes the NUL and the offset moves past it,
  // so a NUL right at the offset gives an empty string.
  for (size_t i = offset_; i < data_.size(); ++i) {
    if (data_[i] == 0) {
      std::string text(reinterpret_cast<const char*>(data_.data() + offset_), i - offset_);
      offset_ = i + 1;
      return text;
    }
  }
  return DamageHere(std::string(what) + " has no terminator before the end of the file");
}

Status FileCursor::ExpectEnd() const {
  if (Remaining() == 0) return {};
  return DamageHere(std::to_string(Remaining()) + " bytes follow the last record");
}

Status FileCursor::ExpectRecords(uint64_t count, size_t size, std::string_view what) const {
  if (count * size <= Remaining()) return {};
  return DamageHere("count " + std::to_string(count) + " of " + std::string(what) + " needs " +
                    std::to_string(count * size) + " bytes, only " + std::to_string(Remaining()) +
                    " remain");
}

std::span<uint8_t> AppendRecord(std::vector<uint8_t>& out, size_t size) {
  size_t at = out.size();
  // New bytes are zeroed, so any field the caller leaves alone reads as zero.
  out.resize(at + size, 0);
  // The span points into out's buffer and stops being valid at the next resize of out.
  return std::span<uint8_t>(out).subspan(at, size);
}

void AppendLe32(std::vector<uint8_t>& out, uint32_t value) { StoreLe32(AppendRecord(out, 4).data(), value); }

Status StoreField(std::span<uint8_t> record, size_t offset, size_t width, std::string_view text,
                  std::string_view field) {
  // The bounds check runs first so StoreText is never handed a field outside the record. The
  // message states the capacity as width - 1, e.g. 51 for a 52-byte field.
  if (offset + width > record.size() || !StoreText(record.data() + offset, width, text)) {
    return MakeError(EINVAL, std::string(field) + " is " + std::to_string(text.size()) +
                                 " bytes long, its field holds " + std::to_string(width - 1));
  }
  return {};
}

}  // namespace zr::console
