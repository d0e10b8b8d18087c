/*
 * Encodes and decodes the web-port file and the URL-list file. The port file is a counted run of
 * 240-byte records, handled by the shared counted-record helpers with DecodeWebPortRecord and
 * EncodeWebPortRecord. URL lists vary in length, so they are walked here with a FileCursor: the
 * header, then for each list a 236-byte head followed by its count of zero-terminated patterns.
 * The data must end exactly after the last list.
 */
#include "console/WebFiles.h"

#include "base/Bytes.h"
#include "console/ConsoleFiles.h"
#include "console/FileCursor.h"

namespace zr::console {

using namespace web;

std::optional<WebPortRecord> DecodeWebPortRecord(std::span<const uint8_t> r) {
  // Only a short span is refused; bytes beyond the first 240 are ignored.
  if (r.size() < kPortRecordSize) return std::nullopt;
  WebPortRecord w;
  w.name = LoadText(r.data() + kPortName, kNameWidth);
  w.description = LoadText(r.data() + kPortDescription, kDescriptionWidth);
  w.port = LoadLe32(r.data() + kPort);
  w.enabled = r[kPortEnabled];
  return w;
}

namespace {
// A wrong signature is reported as damage at offset 0. The count returned has not yet been checked
// against the data.
Result<uint32_t> TakeHeader(FileCursor& in, std::string_view file) {
  auto signature = in.TakeLe32("signature");
  if (!signature) return signature.error();
  if (*signature != kDatSignature) return Damage(file, 0, "signature is not 0x26581949");
  return in.TakeLe32("count");
}

// Keeps the error code and puts the record's place in front of the text, as in "URL list 2: "
// followed by StoreField's message.
Error InRecord(const Status& s, const std::string& where) {
  return MakeError(s.error().code, where + ": " + s.error().text);
}
}  // namespace

Status EncodeWebPortRecord(const WebPortRecord& w, std::span<uint8_t> r) {
  if (r.size() < kPortRecordSize) return MakeError(EINVAL, "web-port record buffer too small");
  // Only the first 240 bytes are cleared and written; any larger span keeps its remaining bytes.
  std::fill(r.begin(), r.begin() + kPortRecordSize, uint8_t{0});
  if (auto s = StoreField(r, kPortName, kNameWidth, w.name, "name"); !s) return s;
  if (auto s = StoreField(r, kPortDescription, kDescriptionWidth, w.description, "description"); !s) return s;
  StoreLe32(r.data() + kPort, w.port);
  r[kPortEnabled] = w.enabled;
  return {};
}

Result<std::vector<WebPortRecord>> ParseWebPortFile(std::span<const uint8_t> bytes, std::string_view file) {
  return ParseCountedRecords<WebPortRecord>(bytes, file, kDatSignature, kPortRecordSize, "web-port records",
                                            [](std::span<const uint8_t> r) { return *DecodeWebPortRecord(r); });
}

Result<std::vector<uint8_t>> WriteWebPortFile(const std::vector<WebPortRecord>& ports) {
  return WriteCountedRecords(kDatSignature, ports, kPortRecordSize, "web port", EncodeWebPortRecord);
}

Result<std::vector<UrlList>> ParseUrlListFile(std::span<const uint8_t> bytes, std::string_view file) {
  FileCursor in(file, bytes);
  auto count = TakeHeader(in, file);
  if (!count) return count.error();
  std::vector<UrlList> lists;
  // Nothing is reserved from the count: lists are added one at a time, so a huge count fails at
  // the first missing head instead of allocating.
  for (uint32_t i = 0; i < *count; ++i) {
    std::string where = "URL list " + std::to_string(i);
    auto head = in.Take(kListHeaderSize, where);
    if (!head) return head.error();
    UrlList list;
    list.name = LoadText(head->data() + kListName, kNameWidth);
    list.description = LoadText(head->data() + kListDescription, kDescriptionWidth);
    uint32_t n = LoadLe32(head->data() + kListCount);
    where += " (\"" + list.name + "\")";
    // Every pattern takes at least its terminator: a count above what is left
    // is damage before any pattern is walked.
    if (auto s = in.ExpectRecords(n, 1, where + " patterns"); !s) return s.error();
    for (uint32_t k = 0; k < n; ++k) {
      auto p = in.TakeCString(where + " pattern " + std::to_string(k));
      if (!p) return p.error();
      list.patterns.push_back(std::move(*p));
    }
    lists.push_back(std::move(list));
  }
  // Bytes left after the last list are treated as damage, not skipped.
  if (auto s = in.ExpectEnd(); !s) return s.error();
  return lists;
}

Result<std::vector<uint8_t>> WriteUrlListFile(const std::vector<UrlList>& lists) {
  std::vector<uint8_t> out;
  AppendLe32(out, kDatSignature);
  AppendLe32(out, static_cast<uint32_t>(lists.size()));
  for (size_t i = 0; i < lists.size(); ++i) {
    const UrlList& list = lists[i];
    std::string where = "URL list " + std::to_string(i);
    // head points into out, so it is filled completely before the next AppendRecord can move out's
    // storage.
    auto head = AppendRecord(out, kListHeaderSize);
    if (auto s = StoreField(head, kListName, kNameWidth, list.name, "name"); !s) return InRecord(s, where);
    if (auto s = StoreField(head, kListDescription, kDescriptionWidth, list.description, "description"); !s) {
      return InRecord(s, where);
    }
    StoreLe32(head.data() + kListCount, static_cast<uint32_t>(list.patterns.size()));
    for (size_t k = 0; k < list.patterns.size(); ++k) {
      const std::string& p = list.patterns[k];
      if (p.find('\0') != std::string::npos) {
        return MakeError(EINVAL, where + " pattern " + std::to_string(k) + " holds a NUL byte");
      }
      // Each pattern takes its length plus one byte; memcpy fills only the pattern's bytes,
      // leaving the last byte as its terminator.
      auto rec = AppendRecord(out, p.size() + 1);
      std::memcpy(rec.data(), p.data(), p.size());
    }
  }
  return out;
}

}  // namespace zr::console
