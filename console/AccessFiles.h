// The access policy files (little-endian, packed; texts zero-terminated).
//
// "FwAccessService.Dat": 0 u32 signature 0x26581949, 4 u32 count of service
// sets, 8 the sets. A ServiceSet: 0 name (32), 32 description (200),
// 232 u32 count, 236 the services of 217 bytes each. A Service: 0 u32 first
// address, 4 u32 last address, 8 u32 first port, 12 u32 last port,
// 16 u8 protocol (1 TCP, 2 UDP), 17 name (200).
//
// "FwUserDefine.Dat" version 2: 0 u32 signature 0x26581950, 4 u32 count of
// groups, 8 u8 urlFilter, 9 u8 dnsRule, 10 u8 urlLog, 11 u8 0,
// 12 u32 urlLogDays, 16 the groups. Version 1: signature 0x26581949, count at
// 4, urlFilter at 8, groups from 12 (read as dnsRule 1, urlLog 0,
// urlLogDays 1).
// A UserGroup: 0 name (32), 32 description (200), 232 u8 enabled,
// 233 u8 urlDefault, 234 u8 serviceDefault, 235 u32 count R, 239 R ranges of
// 8 bytes (u32 first, u32 last), then u32 count U and U GroupUrlRules of 265
// bytes (list name 32, schedule name 32, description 200, allow 1), then
// u32 count S and S GroupServiceRules of 265 bytes (set name 32, allow 1,
// schedule name 32, description 200).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/Result.h"

namespace zr::console {

namespace access {
inline constexpr size_t kFileHeaderSize = 8;  // signature and count
inline constexpr size_t kSetHeaderSize = 236;
inline constexpr size_t kSetName = 0, kSetDescription = 32, kSetCount = 232;

inline constexpr size_t kServiceSize = 217;
inline constexpr size_t kServiceAddressFirst = 0, kServiceAddressLast = 4;
inline constexpr size_t kServicePortFirst = 8, kServicePortLast = 12;
inline constexpr size_t kServiceProtocol = 16;
inline constexpr size_t kServiceName = 17, kServiceNameWidth = 200;
inline constexpr uint8_t kProtocolTcp = 1, kProtocolUdp = 2;

inline constexpr size_t kUserHeaderSizeV2 = 16;
inline constexpr size_t kUserHeaderSizeV1 = 12;
inline constexpr size_t kUrlFilter = 8, kDnsRule = 9, kUrlLog = 10, kUrlLogDays = 12;

inline constexpr size_t kGroupHeaderSize = 239;
inline constexpr size_t kGroupName = 0, kGroupDescription = 32, kGroupEnabled = 232;
inline constexpr size_t kGroupUrlDefault = 233, kGroupServiceDefault = 234, kGroupRangeCount = 235;
inline constexpr size_t kRangeSize = 8;

inline constexpr size_t kRuleSize = 265;
// GroupUrlRule
inline constexpr size_t kUrlRuleList = 0, kUrlRuleSchedule = 32, kUrlRuleDescription = 64, kUrlRuleAllow = 264;
// GroupServiceRule
inline constexpr size_t kServiceRuleSet = 0, kServiceRuleAllow = 32, kServiceRuleSchedule = 33,
                        kServiceRuleDescription = 65;
}  // namespace access

struct Service {
  uint32_t addressFirst = 0, addressLast = 0;
  uint32_t portFirst = 0, portLast = 0;
  uint8_t protocol = access::kProtocolTcp;
  std::string name;
  bool operator==(const Service&) const = default;
};

struct ServiceSet {
  std::string name;
  std::string description;
  std::vector<Service> services;
  bool operator==(const ServiceSet&) const = default;
};

std::optional<Service> DecodeService(std::span<const uint8_t> record);
Status EncodeService(const Service& service, std::span<uint8_t> record);

Result<std::vector<ServiceSet>> ParseAccessServiceFile(std::span<const uint8_t> bytes,
                                                       std::string_view file = "FwAccessService.Dat");
Result<std::vector<uint8_t>> WriteAccessServiceFile(const std::vector<ServiceSet>& sets);

struct AddressRange {
  uint32_t first = 0, last = 0;
  bool operator==(const AddressRange&) const = default;
};

struct GroupUrlRule {
  std::string list;
  std::string schedule;
  std::string description;
  uint8_t allow = 0;
  bool operator==(const GroupUrlRule&) const = default;
};

struct GroupServiceRule {
  std::string set;
  uint8_t allow = 0;
  std::string schedule;
  std::string description;
  bool operator==(const GroupServiceRule&) const = default;
};

struct UserGroup {
  std::string name;
  std::string description;
  uint8_t enabled = 1;
  uint8_t urlDefault = 1;
  uint8_t serviceDefault = 1;
  std::vector<AddressRange> ranges;
  std::vector<GroupUrlRule> urlRules;
  std::vector<GroupServiceRule> serviceRules;
  bool operator==(const UserGroup&) const = default;
};

std::optional<GroupUrlRule> DecodeGroupUrlRule(std::span<const uint8_t> record);
std::optional<GroupServiceRule> DecodeGroupServiceRule(std::span<const uint8_t> record);

struct UserDefineFile {
  int version = 2;          // 1 or 2, as read; the writer always writes 2
  uint8_t urlFilter = 1;
  uint8_t dnsRule = 1;
  uint8_t urlLog = 0;
  uint32_t urlLogDays = 0;
  std::vector<UserGroup> groups;
  bool operator==(const UserDefineFile&) const = default;
};

// Either version; a version-1 file yields its stated defaults.
Result<UserDefineFile> ParseUserDefineFile(std::span<const uint8_t> bytes,
                                           std::string_view file = "FwUserDefine.Dat");
// Always version 2.
Result<std::vector<uint8_t>> WriteUserDefineFile(const UserDefineFile& file);

}  // namespace zr::console
