// The records the firewall exchanges with its packet library (Packet.h):
// rule tables, rule-hit reports, adapter lists and addresses, the QoS
// shaping block and service-rule list. All little-endian, read and written
// through the accessors of base/Bytes.h; a decoder never reads past the
// bytes it is given.
//
// IPv4 addresses in these records are address numbers: the most
// significant byte is the first of the dotted form (192.0.2.1 = 0xC0000201).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/FilterRuleFile.h"
#include "console/QosRuleFile.h"

namespace zr::fw {

inline constexpr uint8_t kKindTcp = 0, kKindUdp = 1, kKindIcmp = 2;
inline constexpr int kKinds = 3;
// "any" in an entry's ICMP type or code (the default rules use it).
inline constexpr uint16_t kIcmpAny = 20;

// One rule as the library takes it, 36 bytes:
//   0 u32 rule id, 4 u8 action (nonzero pass), 5 3 option bytes,
//   8/12 u32 source first/last, 16/20 u32 destination first/last,
//   24/26 u16 source port first/last (ICMP: type, code),
//   28/30 u16 destination port first/last (ICMP: 0), 32 u8 TCP flag mask, 33 3 zero.
inline constexpr size_t kRuleEntrySize = 36;
struct RuleEntry {
  uint32_t id = 0;
  uint8_t action = 0;
  std::array<uint8_t, 3> options{};
  uint32_t sourceFirst = 0, sourceLast = 0;
  uint32_t destinationFirst = 0, destinationLast = 0;
  uint16_t sourcePortFirst = 0, sourcePortLast = 0;  // ICMP: type, code
  uint16_t destinationPortFirst = 0, destinationPortLast = 0;
  uint8_t tcpFlags = 0;
  bool operator==(const RuleEntry&) const = default;
};
// The entry of a rule in force (its kind decides which tail is copied).
RuleEntry EntryOf(const console::FilterRule& rule);
void EncodeRuleEntry(const RuleEntry& entry, std::span<uint8_t, kRuleEntrySize> out);
RuleEntry DecodeRuleEntry(std::span<const uint8_t, kRuleEntrySize> in);

// A rule table, 12 + 36 x count bytes: 0 u32 adapter handle, 4 u8 kind,
// 5 3 zero, 8 u32 count, 12 the entries.
inline constexpr size_t kRuleTableHeader = 12;
std::vector<uint8_t> MakeRuleTable(uint8_t kind, std::span<const RuleEntry> entries);
void SetRuleTableAdapter(std::span<uint8_t> table, uint32_t adapter);
struct RuleTable {
  uint32_t adapter = 0;
  uint8_t kind = 0;
  std::vector<RuleEntry> entries;
  bool operator==(const RuleTable&) const = default;
};
// nullopt when the bytes are shorter than the header or do not hold count
// entries.
std::optional<RuleTable> DecodeRuleTable(std::span<const uint8_t> table);

// What ClearFwRuleTable removes: 3 = every table of the adapter (the only
// value the firewall passes).
inline constexpr uint8_t kClearAllKinds = 3;

// A rule hit, 20 bytes: 0 u8 (compared only), 1 u8 kind, 2 2 bytes (compared
// only), 4 u32 rule id, 8 u32 source, 12 u32 destination (address numbers),
// 16 u16 source port (ICMP: byte 16 type, byte 17 code), 18 u16 destination port.
// This library fills byte 0 with the entry's action and bytes 2-3 with the
// input interface index, so "the same hit" means the same packet fields on
// the same interface.
inline constexpr size_t kRuleHitReportSize = 20;
struct RuleHitReport {
  uint8_t action = 0;
  uint8_t kind = 0;
  uint16_t ifindex = 0;
  uint32_t ruleId = 0;
  uint32_t source = 0, destination = 0;
  uint16_t sourcePort = 0, destinationPort = 0;  // ICMP: type | code << 8, 0
  bool operator==(const RuleHitReport&) const = default;
};
void EncodeRuleHitReport(const RuleHitReport& report, std::span<uint8_t, kRuleHitReportSize> out);
RuleHitReport DecodeRuleHitReport(std::span<const uint8_t, kRuleHitReportSize> in);

// The addresses of one adapter, 28 bytes: u32 handle, 6 u32 addresses (0 =
// empty slot).
inline constexpr size_t kAddressRecordSize = 28;
inline constexpr int kAdapterAddresses = 6;
struct AddressRecord {
  uint32_t adapter = 0;
  std::array<uint32_t, kAdapterAddresses> addresses{};
  bool operator==(const AddressRecord&) const = default;
};
std::array<uint8_t, kAddressRecordSize> EncodeAddressRecord(const AddressRecord& record);
AddressRecord DecodeAddressRecord(std::span<const uint8_t, kAddressRecordSize> in);

// The adapter list: u32 count, then count entries of 524 bytes:
// 0 u32 handle, 4 6-byte hardware address, 10 2 zero, 12 name (512 bytes,
// zero-terminated).
inline constexpr size_t kAdapterEntrySize = 524;
inline constexpr size_t kAdapterNameOffset = 12;
inline constexpr size_t kAdapterNameWidth = kAdapterEntrySize - kAdapterNameOffset;
struct AdapterEntry {
  uint32_t handle = 0;
  std::array<uint8_t, 6> mac{};
  std::string name;  // at most 511 bytes
  bool operator==(const AdapterEntry&) const = default;
};
std::vector<uint8_t> EncodeAdapterList(std::span<const AdapterEntry> adapters);
// The entries the bytes hold; a count beyond the bytes gives the whole
// entries that are there.
std::vector<AdapterEntry> DecodeAdapterList(std::span<const uint8_t> list);

// The QoS shaping block of one WAN line, 116 bytes of u32: 0 adapter,
// 4 freePacket, 8 sendQueue, 12 baseNumber, 16 30, 20/24/28 qosP/I/D,
// 32 bandwidth, 36 four PriorityLevel records of 20 bytes (index 0-3, 0,
// baseNumber, scale, share).
inline constexpr size_t kProrateBlockSize = 116;
inline constexpr int kPriorityLevels = 4;
struct PriorityLevel {
  uint32_t index = 0;
  uint32_t baseNumber = 0;
  uint32_t scale = 0;
  uint32_t share = 0;
  bool operator==(const PriorityLevel&) const = default;
};
struct ProrateBlock {
  uint32_t adapter = 0;
  uint32_t freePacket = 0;
  uint32_t sendQueue = 0;
  uint32_t baseNumber = 0;
  uint32_t fixed30 = 30;
  int32_t qosP = 0, qosI = 0, qosD = 0;
  uint32_t bandwidth = 0;
  std::array<PriorityLevel, kPriorityLevels> levels{};
  bool operator==(const ProrateBlock&) const = default;
};
std::array<uint8_t, kProrateBlockSize> EncodeProrateBlock(const ProrateBlock& block);
ProrateBlock DecodeProrateBlock(std::span<const uint8_t, kProrateBlockSize> in);

// The service rules of one WAN line: u32 adapter, u32 count, 40 slots of 28
// bytes, the first count holding QosRuleEntry bytes.
inline constexpr size_t kQosRuleSlots = console::qos::kMaxRules;
inline constexpr size_t kQosRuleListSize = 8 + kQosRuleSlots * console::qos::kEntrySize;
using QosEntryBytes = std::array<uint8_t, console::qos::kEntrySize>;
// entries beyond 40 are not written (the caller refuses them first).
std::array<uint8_t, kQosRuleListSize> EncodeQosRuleList(uint32_t adapter, std::span<const QosEntryBytes> entries);
struct QosRuleList {
  uint32_t adapter = 0;
  std::vector<QosEntryBytes> entries;
};
// A count above 40 gives the 40 slots.
QosRuleList DecodeQosRuleList(std::span<const uint8_t, kQosRuleListSize> in);

}  // namespace zr::fw
