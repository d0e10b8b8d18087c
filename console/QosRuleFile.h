// "GQosRule.rul" (sending direction) and "GQosRuleRecv.rul" (receiving
// direction), little-endian: 0 u32 signature 0x26581944, 4 u32 count,
// 8 records of 184 bytes.
//
// A QosRuleRecord: 0 name (32), 32 description (122) -- the console's part --
// 154 u8 enabled, 155 u8 zero, 156 the 28-byte QosRuleEntry.
//
// The QosRuleEntry is the rule as the firewall hands it to its shaper. The
// gateway gives it this meaning (the firewall passes it on, setting 0x80 in
// byte 0 for the receiving direction):
//   0  u8  flags: 0x80 receiving direction; the console writes 0
//   1  u8  priority level 1-4 (the class the matching traffic goes to)
//   2  u8  IP protocol: 0 any, 1 ICMP, 6 TCP, 17 UDP
//   3  u8  0
//   4  u32 remote address range, first (address number)
//   8  u32 remote address range, last
//   12 u16 remote port range, first
//   14 u16 remote port range, last
//   16 u16 line port range, first (the gateway's own port on the WAN line)
//   18 u16 line port range, last
//   20 8 bytes zero
// "Remote" is the Internet side: the destination of sent packets and the
// source of received ones.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/Result.h"

namespace zr::console {

namespace qos {
inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kRecordSize = 184;
inline constexpr size_t kName = 0, kNameWidth = 32, kDescription = 32, kDescriptionWidth = 122;
inline constexpr size_t kEnabled = 154;
inline constexpr size_t kEntry = 156, kEntrySize = 28;
// Within the entry.
inline constexpr size_t kFlags = 0, kLevel = 1, kProtocol = 2;
inline constexpr size_t kRemoteFirst = 4, kRemoteLast = 8;
inline constexpr size_t kRemotePortFirst = 12, kRemotePortLast = 14;
inline constexpr size_t kLinePortFirst = 16, kLinePortLast = 18;
inline constexpr uint8_t kReceiveFlag = 0x80;
// The firewall gives its shaper at most this many rules of both files together.
inline constexpr size_t kMaxRules = 40;
}  // namespace qos

struct QosRuleEntry {
  uint8_t flags = 0;
  uint8_t level = 1;
  uint8_t protocol = 0;
  uint32_t remoteFirst = 0, remoteLast = 0xFFFFFFFF;
  uint16_t remotePortFirst = 0, remotePortLast = 65535;
  uint16_t linePortFirst = 0, linePortLast = 65535;
  bool operator==(const QosRuleEntry&) const = default;
};

std::optional<QosRuleEntry> DecodeQosRuleEntry(std::span<const uint8_t> entry);
void EncodeQosRuleEntry(const QosRuleEntry& rule, std::span<uint8_t, qos::kEntrySize> entry);

struct QosRuleRecord {
  std::string name;
  std::string description;
  uint8_t enabled = 1;
  QosRuleEntry entry;
  bool operator==(const QosRuleRecord&) const = default;
};

std::optional<QosRuleRecord> DecodeQosRuleRecord(std::span<const uint8_t> record);
Status EncodeQosRuleRecord(const QosRuleRecord& rule, std::span<uint8_t> record);

Result<std::vector<QosRuleRecord>> ParseQosRuleFile(std::span<const uint8_t> bytes, std::string_view file);
Result<std::vector<uint8_t>> WriteQosRuleFile(const std::vector<QosRuleRecord>& rules);

}  // namespace zr::console
