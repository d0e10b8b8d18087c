/*
 * Converts between the Report variant and the fixed 224-byte datagram. EncodeReport starts from an
 * all-zero array and lets Encoder's overload for the held alternative write only that kind's
 * fields. DecodeReport picks the alternative by the 16-bit kind at offset 4 and reads back the
 * same offsets.
 */
#include "console/ReportDatagram.h"

#include <algorithm>

#include "base/Bytes.h"

namespace zr::console {

using namespace report;

namespace {
struct Encoder {
  ReportBytes& out;
  void operator()(const UrlReport& u) const {
    out[kHour] = u.hour;
    out[kMinute] = u.minute;
    out[kSecond] = u.second;
    StoreLe16(out.data() + kKind, kUrlKind);
    StoreLe16(out.data() + kUrlLength, u.urlLength);
    StoreLe32(out.data() + kHost, u.host);
    out[kVerdict] = u.verdict;
    // At most 199 bytes are copied, so the last byte of the 200-byte field stays zero from out{}
    // and ends the text. A 250-character URL keeps its first 199, while urlLength still says 250.
    size_t n = std::min(u.url.size(), kUrlTextWidth - 1);
    std::memcpy(out.data() + kUrlText, u.url.data(), n);
  }
  void operator()(const TrafficBegin&) const { StoreLe16(out.data() + kKind, kTrafficBegin); }
  void operator()(const TrafficHost& h) const {
    StoreLe16(out.data() + kKind, kTrafficHost);
    StoreLe32(out.data() + kHost, h.host);
    StoreLe32(out.data() + kUpload, h.upload);
    StoreLe32(out.data() + kDownload, h.download);
  }
  void operator()(const TrafficEnd&) const { StoreLe16(out.data() + kKind, kTrafficEnd); }
};
}  // namespace

ReportBytes EncodeReport(const Report& r) {
  // Zero-initialised so that every byte the held kind does not write stays zero, as the format
  // requires.
  ReportBytes out{};
  std::visit(Encoder{out}, r);
  return out;
}

std::optional<Report> DecodeReport(std::span<const uint8_t> d) {
  // Any other size, shorter or longer, is refused before an offset is read; an unknown kind falls
  // out of the switch to nullopt.
  if (d.size() != kSize) return std::nullopt;
  switch (LoadLe16(d.data() + kKind)) {
    case kUrlKind: {
      UrlReport u;
      u.hour = d[kHour];
      u.minute = d[kMinute];
      u.second = d[kSecond];
      u.urlLength = LoadLe16(d.data() + kUrlLength);
      u.host = LoadLe32(d.data() + kHost);
      u.verdict = d[kVerdict];
      u.url = LoadText(d.data() + kUrlText, kUrlTextWidth);
      return u;
    }
    case kTrafficBegin:
      return TrafficBegin{};
    case kTrafficHost:
      return TrafficHost{LoadLe32(d.data() + kHost), LoadLe32(d.data() + kUpload), LoadLe32(d.data() + kDownload)};
    case kTrafficEnd:
      return TrafficEnd{};
  }
  return std::nullopt;
}

}  // namespace zr::console
