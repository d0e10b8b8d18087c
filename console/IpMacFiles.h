// The IP-MAC binding file and the NAT's remembered server MAC table.
//
// "FWIPMACFile.rul" (little-endian): 0 magic "tvipmacf", 8 u32 format (the
// console writes 1), 12 u32 count of records (the console writes it; the NAT
// counts by length), 16 u32 enabled, 20 u8 allowUnbound, 21 3 bytes zero,
// 24 records of 12 bytes: 0 u32 address number, 4 MAC (6 bytes, wire order),
// 10 2 bytes zero. No count is read: records = (length - 24) / 12.
//
// "FWIPMACTABLE.INI" (written by the NAT, CR LF lines): the date line
// "%04d/%02d/%02d %02d:%02d:%02d", then "a.b.c.d\txx-xx-xx-xx-xx-xx" lines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/AddressText.h"
#include "base/Result.h"

namespace zr::console {

namespace ipmac {
inline constexpr size_t kHeaderSize = 24;
inline constexpr size_t kFormatOffset = 8, kCountOffset = 12, kEnabled = 16, kAllowUnbound = 20;
inline constexpr uint32_t kFormat = 1;
inline constexpr size_t kRecordSize = 12;
inline constexpr size_t kAddress = 0, kMac = 4;
}  // namespace ipmac

struct IpMacBinding {
  uint32_t address = 0;
  Mac mac{};
  bool operator==(const IpMacBinding&) const = default;
};

struct IpMacBindingFile {
  uint32_t enabled = 0;
  uint8_t allowUnbound = 1;
  std::vector<IpMacBinding> bindings;
  bool operator==(const IpMacBindingFile&) const = default;
};

std::optional<IpMacBinding> DecodeIpMacBinding(std::span<const uint8_t> record);

// Strict: the magic and a length of 24 + a multiple of 12.
Result<IpMacBindingFile> ParseIpMacBindingFile(std::span<const uint8_t> bytes,
                                               std::string_view file = "FWIPMACFile.rul");
std::vector<uint8_t> WriteIpMacBindingFile(const IpMacBindingFile& file);

// One line of the remembered table.
struct IpMacTableEntry {
  uint32_t address = 0;
  Mac mac{};
  bool operator==(const IpMacTableEntry&) const = default;
};

struct IpMacTable {
  std::string written;  // the date line as it stands
  std::vector<IpMacTableEntry> entries;
  bool operator==(const IpMacTable&) const = default;
};

// "%04d/%02d/%02d %02d:%02d:%02d" of a local time.
std::string FormatIpMacTableDate(int year, int month, int day, int hour, int minute, int second);
std::string FormatIpMacTableLine(const IpMacTableEntry& entry);  // without the line end
// Strict: every line after the first must be "address<TAB>mac"; a damage
// report names the line otherwise.
Result<IpMacTable> ParseIpMacTable(std::string_view text, std::string_view file = "FWIPMACTABLE.INI");
std::string WriteIpMacTable(const IpMacTable& table);

}  // namespace zr::console
