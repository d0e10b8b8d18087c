// "FWFilterFile1.rul" .. "FWFilterFile4.rul": the firewall's filter rules, one
// file per security level (little-endian).
//
// Header, 60 bytes: 0 magic "tvfilter", 8 u32 the level the console wrote the
// file for (1-4; not read by the firewall), 12 u32 base rule id (the
// firewall's default rules take base+1 .. base+6), 16 8 bytes zero,
// 24 the MD5 digest as 32 lower-case hexadecimal characters, 56 NUL,
// 57 3 bytes zero. Then N = (length - 60) / 3436 rule records.
//
// The digest is the MD5 of the whole file with bytes 24 to 56 set to zero.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/Result.h"

namespace zr::console {

namespace filter {
inline constexpr size_t kHeaderSize = 60;
inline constexpr size_t kLevelOffset = 8;
inline constexpr size_t kBaseIdOffset = 12;
inline constexpr size_t kDigestOffset = 24;
inline constexpr size_t kDigestTextSize = 33;  // 32 hexadecimal digits and the NUL at 56

inline constexpr size_t kRecordSize = 3436;
inline constexpr size_t kMarker = 0;  // 255 in the firewall's own default rules, 0 from the console
inline constexpr size_t kEnabled = 1, kKind = 2, kSide = 8;
inline constexpr size_t kSchedule = 12, kScheduleWidth = 2104;
inline constexpr size_t kId = 2116, kAction = 2120, kOptions = 2121;
inline constexpr size_t kSourceFirst = 2124, kSourceLast = 2128;
inline constexpr size_t kDestinationFirst = 2132, kDestinationLast = 2136;
// TCP and UDP
inline constexpr size_t kSourcePortFirst = 2140, kSourcePortLast = 2142;
inline constexpr size_t kDestinationPortFirst = 2144, kDestinationPortLast = 2146;
inline constexpr size_t kTcpFlags = 2148;
inline constexpr size_t kPortRuleName = 2149, kPortRuleDescription = 2409;
// ICMP
inline constexpr size_t kIcmpType = 2140, kIcmpCode = 2142;
inline constexpr size_t kIcmpRuleName = 2144, kIcmpRuleDescription = 2404;
inline constexpr size_t kRuleNameWidth = 260, kRuleDescriptionWidth = 1024;

inline constexpr uint8_t kKindTcp = 0, kKindUdp = 1, kKindIcmp = 2;
}  // namespace filter

struct FilterRule {
  uint8_t marker = 0;
  uint8_t enabled = 1;
  uint8_t kind = filter::kKindTcp;
  uint32_t side = 0;  // nonzero: a rule of the LAN adapter; 0: of the WAN lines
  std::string schedule;
  uint32_t id = 0;
  uint8_t action = 0;  // nonzero: pass
  std::array<uint8_t, 3> options{};
  uint32_t sourceFirst = 0, sourceLast = 0;
  uint32_t destinationFirst = 0, destinationLast = 0;
  uint16_t sourcePortFirst = 0, sourcePortLast = 0;            // TCP, UDP
  uint16_t destinationPortFirst = 0, destinationPortLast = 0;  // TCP, UDP
  uint8_t tcpFlags = 0;                                        // TCP, UDP (TCP uses it)
  uint16_t icmpType = 0, icmpCode = 0;                         // ICMP
  std::string name;
  std::string description;
  bool operator==(const FilterRule&) const = default;
};

// nullopt when record holds fewer than 3436 bytes. The kind decides which
// of the two tails is read; a kind other than 2 reads the TCP/UDP tail.
std::optional<FilterRule> DecodeFilterRule(std::span<const uint8_t> record);
Status EncodeFilterRule(const FilterRule& rule, std::span<uint8_t> record);

struct FilterRuleFile {
  uint32_t level = 0;
  uint32_t baseId = 0;
  std::vector<FilterRule> rules;
  bool operator==(const FilterRuleFile&) const = default;
};

// The digest text the file should carry (32 lower-case hexadecimal digits):
// MD5 over the file with bytes 24..56 zero. Empty for a file shorter than 57.
std::string FilterDigest(std::span<const uint8_t> bytes);
// A damage report when the 33 bytes at 24 differ from the digest and its NUL.
Status VerifyFilterDigest(std::span<const uint8_t> bytes, std::string_view file);

// Magic and length; the digest is left to VerifyFilterDigest.
Result<FilterRuleFile> ParseFilterRuleFile(std::span<const uint8_t> bytes, std::string_view file);
// The file with its digest filled in.
Result<std::vector<uint8_t>> WriteFilterRuleFile(const FilterRuleFile& file);

}  // namespace zr::console
