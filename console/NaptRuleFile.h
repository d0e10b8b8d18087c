// "NaptRuleFile.rul": the port-mapping rules (little-endian).
//   header, 24 bytes: 0 magic "tarvnapt", 8 u32 format (2), 12 u32 count N,
//                     16 8 bytes zero
//   then N records of 592 bytes.
// A record: the fields the NAT reads, plus the name and description that
// only the console reads (the bytes the NAT leaves to the console).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/Result.h"

namespace zr::console {

namespace napt {
inline constexpr size_t kHeaderSize = 24;
inline constexpr size_t kFormatOffset = 8;
inline constexpr size_t kCountOffset = 12;
inline constexpr uint32_t kFormat = 2;

inline constexpr size_t kRecordSize = 592;
inline constexpr size_t kName = 0, kNameWidth = 51;            // console
inline constexpr size_t kProtocol = 51;                         // 1 TCP, other UDP
inline constexpr size_t kExternalFirst = 52, kExternalLast = 54;
inline constexpr size_t kInternalFirst = 56, kInternalLast = 58;
inline constexpr size_t kEnabled = 60;
inline constexpr size_t kServer = 64;                           // u32 address number
inline constexpr size_t kDeviceName = 69, kDeviceNameWidth = 256;
inline constexpr size_t kDescription = 325, kDescriptionWidth = 256;  // console
inline constexpr uint8_t kProtocolTcp = 1;
inline constexpr uint8_t kProtocolUdp = 2;  // what the console writes for UDP
}  // namespace napt

struct PortMapRecord {
  std::string name;
  uint8_t protocol = napt::kProtocolTcp;
  uint16_t externalFirst = 0, externalLast = 0;
  uint16_t internalFirst = 0, internalLast = 0;
  uint8_t enabled = 1;
  uint32_t server = 0;
  std::string deviceName;  // the WAN line's interface
  std::string description;
  bool operator==(const PortMapRecord&) const = default;
};

// nullopt when record holds fewer than 592 bytes.
std::optional<PortMapRecord> DecodePortMapRecord(std::span<const uint8_t> record);
// Fails (naming the field) when a text does not fit its field.
Status EncodePortMapRecord(const PortMapRecord& rule, std::span<uint8_t> record);

struct NaptRuleFile {
  uint32_t format = napt::kFormat;
  std::vector<PortMapRecord> records;
  bool operator==(const NaptRuleFile&) const = default;
};

// Strict: the magic, and a length of exactly 24 + N x 592 bytes.
Result<NaptRuleFile> ParseNaptRuleFile(std::span<const uint8_t> bytes, std::string_view file = "NaptRuleFile.rul");
Result<std::vector<uint8_t>> WriteNaptRuleFile(const NaptRuleFile& file);

}  // namespace zr::console
