// The NAT's report datagrams to the console: 224 bytes, little-endian, the
// kind at offset 4; every byte a kind does not name is zero.
//   URL record (0xF1F2): 0 u8 hour, 1 u8 minute, 2 u8 second, 3 0,
//     4 u16 kind, 6 u16 URL length (before the cut), 8 u32 LAN host address
//     number, 12 u8 verdict (1 pass, 0 reject), 24 URL text (200 bytes: 199
//     characters and a NUL).
//   Traffic report: 0xF0F0 begin; 0xAAAA one host: 8 u32 address number,
//     16 u32 upload bytes/s, 20 u32 download bytes/s; 0xF1F1 end.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace zr::console {

namespace report {
inline constexpr size_t kSize = 224;
inline constexpr size_t kKind = 4;
inline constexpr uint16_t kUrlKind = 0xF1F2;
inline constexpr uint16_t kTrafficBegin = 0xF0F0;
inline constexpr uint16_t kTrafficHost = 0xAAAA;
inline constexpr uint16_t kTrafficEnd = 0xF1F1;
inline constexpr size_t kHour = 0, kMinute = 1, kSecond = 2, kUrlLength = 6, kHost = 8, kVerdict = 12;
inline constexpr size_t kUrlText = 24, kUrlTextWidth = 200;
inline constexpr size_t kUpload = 16, kDownload = 20;
}  // namespace report

using ReportBytes = std::array<uint8_t, report::kSize>;

struct UrlReport {
  uint8_t hour = 0, minute = 0, second = 0;
  uint16_t urlLength = 0;
  uint32_t host = 0;
  uint8_t verdict = 0;
  std::string url;  // at most 199 characters
  bool operator==(const UrlReport&) const = default;
};

struct TrafficBegin {
  bool operator==(const TrafficBegin&) const = default;
};
struct TrafficHost {
  uint32_t host = 0;
  uint32_t upload = 0, download = 0;
  bool operator==(const TrafficHost&) const = default;
};
struct TrafficEnd {
  bool operator==(const TrafficEnd&) const = default;
};

using Report = std::variant<UrlReport, TrafficBegin, TrafficHost, TrafficEnd>;

// The URL is cut to 199 characters; urlLength is written as given.
ReportBytes EncodeReport(const Report& report);
// nullopt for a datagram that is not 224 bytes or of an unknown kind.
std::optional<Report> DecodeReport(std::span<const uint8_t> datagram);

}  // namespace zr::console
