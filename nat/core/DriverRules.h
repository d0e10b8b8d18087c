// The rule tables that tell the capture which packets belong to the engine.
//
// A table is a 12-byte header (u32 adapter, u8 kind 0/1/2 and three zero
// bytes, u32 entry count) and 36-byte entries. Kind 0 tables carry TCP
// entries and kind 1 tables UDP entries, both laid out as a port-mapping
// rule; kind 2 tables carry ICMP entries in layout A. Every address and
// mask in an entry is numeric (host order: 192.0.2.1 is 0xC0000201).
//
//   session / port-mapping entry        layout A (kind 2)
//   0  u32 direction code (7 or 8)      0  u32 source address
//   4  u32 source address               4  u32 source mask
//   8  u32 source mask                  8  u8  source flag
//   12 u8  source flag                  12 u32 destination address
//   16 u32 destination address          16 u32 destination mask
//   20 u32 destination mask             20 u8  destination flag
//   24 u8  destination flag             21 u8, 22 u8 (20 on the LAN, 0 on lines)
//   26 u16, 28 u16 destination ports    24 u16, 26 u16 ICMP identifiers
//   30 u16, 32 u16 source ports
//
// What the flags mean to the capture: 1 = the address lies in addr/mask,
// 0 = it lies outside (a mask of 0 matches any address either way). An
// entry whose two flags are both 0 on real masks is the DNS relay entry:
// traffic to the adapter's own address in that network.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "nat/core/DriverLink.h"
#include "nat/core/PacketHandlers.h"

namespace zr::nat {

inline constexpr size_t kRuleTableHeader = 12;
inline constexpr size_t kRuleEntrySize = 36;

enum RuleTableKind : uint8_t { kTableTcp = 0, kTableUdp = 1, kTableIcmp = 2 };

using RuleEntry = std::array<uint8_t, kRuleEntrySize>;

// The 36 bytes of a session or port-mapping entry (kinds 0 and 1).
RuleEntry EncodeRule(const CaptureRule& rule);
CaptureRule DecodeRule(const uint8_t* entry);

// A layout A entry (kind 2).
struct IcmpRule {
  uint32_t address1 = 0, mask1 = 0;  // source
  uint8_t flag1 = 0;
  uint32_t address2 = 0, mask2 = 0;  // destination
  uint8_t flag2 = 0;
  uint8_t byte21 = 0, byte22 = 0;
  uint16_t idFirst = 0, idLast = 65535;
  bool operator==(const IcmpRule&) const = default;

  RuleEntry Encode() const;
  static IcmpRule Decode(const uint8_t* entry);
};

struct RuleTableView {
  uint32_t adapter = 0;
  uint8_t kind = 0;
  uint32_t count = 0;
  std::span<const uint8_t> entries;  // count * 36 bytes
};

// A table of the given header and entries, zero-filled where the entries
// stop short of `count`.
std::vector<uint8_t> BuildRuleTable(uint32_t adapter, uint8_t kind, uint32_t count, std::span<const RuleEntry> entries);
// The header and entries of a table; false when it is shorter than its
// header says.
bool ParseRuleTable(std::span<const uint8_t> table, RuleTableView& view);

// At the start of the packet handle thread, with the port-mapping rules
// already in `rules`: adds the engine's default rules for the LAN and every
// usable line and passes the tables to the driver in the order the capture
// expects (the LAN's ICMP table, each line's ICMP table, then for TCP and
// for UDP the LAN's table and each enabled line's).
void LoadDriverRuleTables(DriverLink& driver, DriverRuleArrays& rules);

}  // namespace zr::nat
