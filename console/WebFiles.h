// The web ports and URL lists (little-endian, packed).
//
// "FwHttpPort.Dat": 0 u32 signature 0x26581949, 4 u32 count, 8 records of 240
// bytes. A WebPortRecord: 0 name (32), 32 description (200) -- the 232 bytes
// the services leave to the console, laid out as in the other files of the
// family -- 232 u32 port, 236 u8 enabled (1 = web port), 237 3 bytes zero.
//
// "FwURL.Dat": 0 u32 signature 0x26581949, 4 u32 count of lists, 8 the lists.
// A UrlList: 0 name (32), 32 description (200), 232 u32 count P, 236 P
// zero-terminated patterns back to back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/Result.h"

namespace zr::console {

namespace web {
inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kPortRecordSize = 240;
inline constexpr size_t kPortName = 0, kPortDescription = 32, kPort = 232, kPortEnabled = 236;
inline constexpr size_t kListHeaderSize = 236;
inline constexpr size_t kListName = 0, kListDescription = 32, kListCount = 232;
}  // namespace web

struct WebPortRecord {
  std::string name;
  std::string description;
  uint32_t port = 0;
  uint8_t enabled = 1;
  bool operator==(const WebPortRecord&) const = default;
};

std::optional<WebPortRecord> DecodeWebPortRecord(std::span<const uint8_t> record);
Status EncodeWebPortRecord(const WebPortRecord& port, std::span<uint8_t> record);

Result<std::vector<WebPortRecord>> ParseWebPortFile(std::span<const uint8_t> bytes,
                                                    std::string_view file = "FwHttpPort.Dat");
Result<std::vector<uint8_t>> WriteWebPortFile(const std::vector<WebPortRecord>& ports);

struct UrlList {
  std::string name;
  std::string description;
  std::vector<std::string> patterns;
  bool operator==(const UrlList&) const = default;
};

Result<std::vector<UrlList>> ParseUrlListFile(std::span<const uint8_t> bytes, std::string_view file = "FwURL.Dat");
// Fails for a pattern holding a NUL byte (it would end the pattern early).
Result<std::vector<uint8_t>> WriteUrlListFile(const std::vector<UrlList>& lists);

}  // namespace zr::console
