// The DHCP service's record files (little-endian). Both are a 12-byte header
// (0 u32 signature, 4 8 bytes zero) and a whole number of records; there is
// no count.
//
// "DhcpHold.DAT" (signature 0x26581946), reservations of 336 bytes:
//   0 name (52; the console's part), 52 u32 address number, 56 u32 bindMac,
//   60 MAC (6), 66 2 bytes zero, 68 u32 bindName, 72 host name (264).
// "DhcpIP.DAT" (signature 0x26581947), ranges of 8 bytes: 0 u32 first,
//   4 u32 last (address numbers, inclusive).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "console/AddressText.h"
#include "base/Result.h"

namespace zr::console {

namespace dhcpfile {
inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kHoldRecordSize = 336;
inline constexpr size_t kHoldName = 0, kHoldNameWidth = 52;
inline constexpr size_t kHoldAddress = 52, kHoldBindMac = 56, kHoldMac = 60, kHoldBindName = 68;
inline constexpr size_t kHoldHostName = 72, kHoldHostNameWidth = 264;
inline constexpr size_t kRangeRecordSize = 8;
}  // namespace dhcpfile

struct HoldRecord {
  std::string name;
  uint32_t address = 0;
  uint32_t bindMac = 0;
  Mac mac{};
  uint32_t bindName = 0;
  std::string hostName;
  bool operator==(const HoldRecord&) const = default;
};

struct DhcpRange {
  uint32_t first = 0, last = 0;
  bool operator==(const DhcpRange&) const = default;
};

std::optional<HoldRecord> DecodeHoldRecord(std::span<const uint8_t> record);
Status EncodeHoldRecord(const HoldRecord& hold, std::span<uint8_t> record);

// Strict: signature and a length of 12 + a whole number of records.
Result<std::vector<HoldRecord>> ParseDhcpHoldFile(std::span<const uint8_t> bytes,
                                                  std::string_view file = "DhcpHold.DAT");
Result<std::vector<uint8_t>> WriteDhcpHoldFile(const std::vector<HoldRecord>& holds);
Result<std::vector<DhcpRange>> ParseDhcpRangeFile(std::span<const uint8_t> bytes,
                                                  std::string_view file = "DhcpIP.DAT");
std::vector<uint8_t> WriteDhcpRangeFile(const std::vector<DhcpRange>& ranges);

}  // namespace zr::console
