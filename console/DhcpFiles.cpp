/*
 * Converts the DHCP service's reservation and range files between their bytes and lists of
 * HoldRecord and DhcpRange. Both parsers open the file through OpenRecords, which checks the
 * header's signature and that the rest splits into whole records. They then take records off the
 * FileCursor until none remain. The writers build a zeroed 12-byte header holding the signature
 * and append each record through AppendRecord, so the output is 12 bytes plus the record count
 * times the record size.
 */
#include "console/DhcpFiles.h"

#include "base/Bytes.h"
#include "console/ConsoleFiles.h"
#include "console/FileCursor.h"

namespace zr::console {

using namespace dhcpfile;

std::optional<HoldRecord> DecodeHoldRecord(std::span<const uint8_t> r) {
  if (r.size() < kHoldRecordSize) return std::nullopt;
  HoldRecord h;
  h.name = LoadText(r.data() + kHoldName, kHoldNameWidth);
  h.address = LoadLe32(r.data() + kHoldAddress);
  h.bindMac = LoadLe32(r.data() + kHoldBindMac);
  std::memcpy(h.mac.data(), r.data() + kHoldMac, 6);
  h.bindName = LoadLe32(r.data() + kHoldBindName);
  h.hostName = LoadText(r.data() + kHoldHostName, kHoldHostNameWidth);
  return h;
}

Status EncodeHoldRecord(const HoldRecord& h, std::span<uint8_t> r) {
  if (r.size() < kHoldRecordSize) return MakeError(EINVAL, "reservation buffer too small");
  // Zeroing all 336 bytes supplies the padding at 66 and the text fields' terminators.
  std::fill(r.begin(), r.begin() + kHoldRecordSize, uint8_t{0});
  // The text fields go first so a name that does not fit fails before any number is written; e.g.
  // a 60-byte name is reported against the 51 bytes its field holds.
  if (auto s = StoreField(r, kHoldName, kHoldNameWidth, h.name, "name"); !s) return s;
  if (auto s = StoreField(r, kHoldHostName, kHoldHostNameWidth, h.hostName, "host name"); !s) return s;
  StoreLe32(r.data() + kHoldAddress, h.address);
  StoreLe32(r.data() + kHoldBindMac, h.bindMac);
  std::memcpy(r.data() + kHoldMac, h.mac.data(), 6);
  StoreLe32(r.data() + kHoldBindName, h.bindName);
  return {};
}

namespace {
// The header and the record area of either file.
Result<FileCursor> OpenRecords(std::span<const uint8_t> bytes, std::string_view file, uint32_t signature,
                               const char* signatureText, size_t recordSize) {
  FileCursor in(file, bytes);
  auto head = in.Take(kHeaderSize, "header");
  if (!head) return head.error();
  // Only the first 4 of the 12 header bytes are checked; bytes 4 to 11 are not.
  if (LoadLe32(head->data()) != signature) {
    return Damage(file, 0, std::string("signature is not ") + signatureText);
  }
  // A remainder that is no whole number of records is damage reported at offset 12; an empty
  // record area is accepted.
  if (in.Remaining() % recordSize != 0) {
    return in.DamageHere(std::to_string(in.Remaining()) + " bytes of records are not a whole number of " +
                         std::to_string(recordSize) + "-byte records");
  }
  return in;
}
}  // namespace

Result<std::vector<HoldRecord>> ParseDhcpHoldFile(std::span<const uint8_t> bytes, std::string_view file) {
  auto in = OpenRecords(bytes, file, kDhcpHoldSignature, "0x26581946", kHoldRecordSize);
  if (!in) return in.error();
  // The divisibility check in OpenRecords guarantees that each Take below yields a full 336-byte
  // span, so dereferencing it cannot meet an error.
  std::vector<HoldRecord> holds;
  while (in->Remaining() > 0) holds.push_back(*DecodeHoldRecord(*in->Take(kHoldRecordSize, "record")));
  return holds;
}

Result<std::vector<uint8_t>> WriteDhcpHoldFile(const std::vector<HoldRecord>& holds) {
  std::vector<uint8_t> out(kHeaderSize, 0);
  StoreLe32(out.data(), kDhcpHoldSignature);
  for (size_t i = 0; i < holds.size(); ++i) {
    // A failing record is named by its zero-based index, so the caller learns which reservation is
    // too long.
    if (auto s = EncodeHoldRecord(holds[i], AppendRecord(out, kHoldRecordSize)); !s) {
      return MakeError(EINVAL, "reservation " + std::to_string(i) + ": " + s.error().text);
    }
  }
  return out;
}

Result<std::vector<DhcpRange>> ParseDhcpRangeFile(std::span<const uint8_t> bytes, std::string_view file) {
  auto in = OpenRecords(bytes, file, kDhcpRangeSignature, "0x26581947", kRangeRecordSize);
  if (!in) return in.error();
  std::vector<DhcpRange> ranges;
  while (in->Remaining() > 0) {
    // By the same check, each Take yields exactly 8 bytes.
    auto r = *in->Take(kRangeRecordSize, "range");
    ranges.push_back({LoadLe32(r.data()), LoadLe32(r.data() + 4)});
  }
  return ranges;
}

std::vector<uint8_t> WriteDhcpRangeFile(const std::vector<DhcpRange>& ranges) {
  // Ranges hold no text, so writing them cannot fail, unlike reservations.
  std::vector<uint8_t> out(kHeaderSize, 0);
  StoreLe32(out.data(), kDhcpRangeSignature);
  for (const DhcpRange& r : ranges) {
    auto rec = AppendRecord(out, kRangeRecordSize);
    StoreLe32(rec.data(), r.first);
    StoreLe32(rec.data() + 4, r.last);
  }
  return out;
}

}  // namespace zr::console
