/*
 * Reads and writes the QoS rule file through the shared counted-record helpers: a u32 signature, a
 * u32 count, then that many fixed-size records with nothing after them. Each record holds a name,
 * a description, an enabled byte and an embedded entry. The entry holds the remote address range,
 * the remote port range and the line port range, and has its own decoder and encoder.
 */
#include "console/QosRuleFile.h"

#include "base/Bytes.h"
#include "console/ConsoleFiles.h"
#include "console/FileCursor.h"

namespace zr::console {

using namespace qos;

std::optional<QosRuleEntry> DecodeQosRuleEntry(std::span<const uint8_t> e) {
  if (e.size() < kEntrySize) return std::nullopt;
  QosRuleEntry q;
  q.flags = e[kFlags];
  q.level = e[kLevel];
  q.protocol = e[kProtocol];
  q.remoteFirst = LoadLe32(e.data() + kRemoteFirst);
  q.remoteLast = LoadLe32(e.data() + kRemoteLast);
  q.remotePortFirst = LoadLe16(e.data() + kRemotePortFirst);
  q.remotePortLast = LoadLe16(e.data() + kRemotePortLast);
  q.linePortFirst = LoadLe16(e.data() + kLinePortFirst);
  q.linePortLast = LoadLe16(e.data() + kLinePortLast);
  return q;
}

// The fixed-extent span means the caller must hand in exactly kEntrySize bytes. The whole entry is
// zeroed first so the gaps between fields stay zero.
void EncodeQosRuleEntry(const QosRuleEntry& q, std::span<uint8_t, kEntrySize> e) {
  std::fill(e.begin(), e.end(), uint8_t{0});
  e[kFlags] = q.flags;
  e[kLevel] = q.level;
  e[kProtocol] = q.protocol;
  StoreLe32(e.data() + kRemoteFirst, q.remoteFirst);
  StoreLe32(e.data() + kRemoteLast, q.remoteLast);
  StoreLe16(e.data() + kRemotePortFirst, q.remotePortFirst);
  StoreLe16(e.data() + kRemotePortLast, q.remotePortLast);
  StoreLe16(e.data() + kLinePortFirst, q.linePortFirst);
  StoreLe16(e.data() + kLinePortLast, q.linePortLast);
}

std::optional<QosRuleRecord> DecodeQosRuleRecord(std::span<const uint8_t> r) {
  if (r.size() < kRecordSize) return std::nullopt;
  QosRuleRecord q;
  q.name = LoadText(r.data() + kName, qos::kNameWidth);
  q.description = LoadText(r.data() + kDescription, qos::kDescriptionWidth);
  q.enabled = r[kEnabled];
  // The subspan is exactly kEntrySize bytes, so the entry decoder's size check always passes here.
  q.entry = *DecodeQosRuleEntry(r.subspan(kEntry, kEntrySize));
  return q;
}

Status EncodeQosRuleRecord(const QosRuleRecord& q, std::span<uint8_t> r) {
  if (r.size() < kRecordSize) return MakeError(EINVAL, "QoS rule buffer too small");
  std::fill(r.begin(), r.begin() + kRecordSize, uint8_t{0});
  if (auto s = StoreField(r, kName, qos::kNameWidth, q.name, "name"); !s) return s;
  if (auto s = StoreField(r, kDescription, qos::kDescriptionWidth, q.description, "description"); !s) return s;
  r[kEnabled] = q.enabled;
  // The compile-time subspan gives the fixed extent that EncodeQosRuleEntry's parameter requires.
  EncodeQosRuleEntry(q.entry, r.subspan<kEntry, kEntrySize>());
  return {};
}

Result<std::vector<QosRuleRecord>> ParseQosRuleFile(std::span<const uint8_t> bytes, std::string_view file) {
  // The dereference holds because ParseCountedRecords hands each decode call exactly kRecordSize
  // bytes, after checking that the counted records fit.
  return ParseCountedRecords<QosRuleRecord>(bytes, file, kQosRuleSignature, kRecordSize, "QoS rules",
                                            [](std::span<const uint8_t> r) { return *DecodeQosRuleRecord(r); });
}

Result<std::vector<uint8_t>> WriteQosRuleFile(const std::vector<QosRuleRecord>& rules) {
  // A field error comes back prefixed with the record's index, for example "QoS rule 2: " followed
  // by the field's error text.
  return WriteCountedRecords(kQosRuleSignature, rules, kRecordSize, "QoS rule", EncodeQosRuleRecord);
}

}  // namespace zr::console
