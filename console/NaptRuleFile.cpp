/*
 * Reads and writes the port-mapping rule file: a 24-byte header carrying a record count, then
 * exactly that many 592-byte records. Parsing checks the magic and that the counted records fit in
 * what is left, decodes each record, and rejects trailing bytes. Writing zeroes the buffer, stores
 * the count from the vector and encodes each record. If a text does not fit its field, writing
 * fails with the record's index and the field's name.
 */
#include "console/NaptRuleFile.h"

#include "base/Bytes.h"
#include "console/ConsoleFiles.h"
#include "console/FileCursor.h"

namespace zr::console {

using namespace napt;

std::optional<PortMapRecord> DecodePortMapRecord(std::span<const uint8_t> r) {
  if (r.size() < kRecordSize) return std::nullopt;
  PortMapRecord m;
  m.name = LoadText(r.data() + kName, napt::kNameWidth);
  // The protocol byte is kept as stored, so values other than 1 and 2 survive a round trip.
  m.protocol = r[kProtocol];
  m.externalFirst = LoadLe16(r.data() + kExternalFirst);
  m.externalLast = LoadLe16(r.data() + kExternalLast);
  m.internalFirst = LoadLe16(r.data() + kInternalFirst);
  m.internalLast = LoadLe16(r.data() + kInternalLast);
  m.enabled = r[kEnabled];
  m.server = LoadLe32(r.data() + kServer);
  m.deviceName = LoadText(r.data() + kDeviceName, kDeviceNameWidth);
  m.description = LoadText(r.data() + kDescription, napt::kDescriptionWidth);
  return m;
}

Status EncodePortMapRecord(const PortMapRecord& m, std::span<uint8_t> r) {
  if (r.size() < kRecordSize) return MakeError(EINVAL, "port-mapping record buffer too small");
  // Zero-filling leaves the gaps (bytes 61..63 and 68) and the bytes after each text as zero.
  std::fill(r.begin(), r.begin() + kRecordSize, uint8_t{0});
  // The texts are stored first, so a name of 51 or more characters fails before any numeric field
  // is written. Each text needs room for its NUL.
  if (auto s = StoreField(r, kName, napt::kNameWidth, m.name, "name"); !s) return s;
  if (auto s = StoreField(r, kDeviceName, kDeviceNameWidth, m.deviceName, "device name"); !s) return s;
  if (auto s = StoreField(r, kDescription, napt::kDescriptionWidth, m.description, "description"); !s) return s;
  r[kProtocol] = m.protocol;
  StoreLe16(r.data() + kExternalFirst, m.externalFirst);
  StoreLe16(r.data() + kExternalLast, m.externalLast);
  StoreLe16(r.data() + kInternalFirst, m.internalFirst);
  StoreLe16(r.data() + kInternalLast, m.internalLast);
  r[kEnabled] = m.enabled;
  StoreLe32(r.data() + kServer, m.server);
  return {};
}

Result<NaptRuleFile> ParseNaptRuleFile(std::span<const uint8_t> bytes, std::string_view name) {
  FileCursor in(name, bytes);
  auto header = in.TakeMagicHeader(kHeaderSize, kNaptMagic);
  if (!header) return header.error();
  NaptRuleFile file;
  file.format = LoadLe32(header->data() + kFormatOffset);
  uint32_t count = LoadLe32(header->data() + kCountOffset);
  // A count of 3 needs 1776 bytes after the header. A count too large for the data is reported
  // here, before any record is decoded.
  if (auto s = in.ExpectRecords(count, kRecordSize, "port-mapping records"); !s) return s.error();
  for (uint32_t i = 0; i < count; ++i) {
    auto rec = in.Take(kRecordSize, "port-mapping record");
    if (!rec) return rec.error();
    file.records.push_back(*DecodePortMapRecord(*rec));
  }
  // Bytes beyond the counted records also count as damage, so the file must be exactly 24 + N x
  // 592 bytes.
  if (auto s = in.ExpectEnd(); !s) return s.error();
  return file;
}

Result<std::vector<uint8_t>> WriteNaptRuleFile(const NaptRuleFile& file) {
  std::vector<uint8_t> out(kHeaderSize + file.records.size() * kRecordSize, 0);
  std::memcpy(out.data(), kNaptMagic.data(), 8);
  StoreLe32(out.data() + kFormatOffset, file.format);
  // The count comes from the vector's size, so it always matches the records written after it.
  StoreLe32(out.data() + kCountOffset, static_cast<uint32_t>(file.records.size()));
  for (size_t i = 0; i < file.records.size(); ++i) {
    auto s = EncodePortMapRecord(file.records[i],
                                 std::span<uint8_t>(out).subspan(kHeaderSize + i * kRecordSize, kRecordSize));
    if (!s) return MakeError(EINVAL, "port mapping " + std::to_string(i) + ": " + s.error().text);
  }
  return out;
}

}  // namespace zr::console
