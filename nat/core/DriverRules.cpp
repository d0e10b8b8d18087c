/*
 * Lays out capture rules and ICMP rules as fixed-offset little-endian entries, wraps entries in
 * rule tables (adapter, kind and count header, then entries), and checks that a table holds every
 * entry its count claims. LoadDriverRuleTables builds one start's tables from the current line
 * bindings and settings and hands each to the driver between BeginRuleTables and EndRuleTables.
 * The ICMP tables come first, then a TCP and a UDP table for the LAN and for each enabled line.
 */
#include "nat/core/DriverRules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace zr::nat {

// Bytes the layout skips (13–15, 25) stay zero from the value-initialised entry.
RuleEntry EncodeRule(const CaptureRule& r) {
  RuleEntry e{};
  StoreLe32(e.data(), r.code);
  StoreLe32(e.data() + 4, r.address1);
  StoreLe32(e.data() + 8, r.mask1);
  e[12] = r.flag1;
  StoreLe32(e.data() + 16, r.address2);
  StoreLe32(e.data() + 20, r.mask2);
  e[24] = r.flag2;
  StoreLe16(e.data() + 26, r.range1First);
  StoreLe16(e.data() + 28, r.range1Last);
  StoreLe16(e.data() + 30, r.range2First);
  StoreLe16(e.data() + 32, r.range2Last);
  return e;
}

// Reads the EncodeRule layout without bounds checks: `e` must hold at least 34 bytes.
CaptureRule DecodeRule(const uint8_t* e) {
  CaptureRule r;
  r.code = LoadLe32(e);
  r.address1 = LoadLe32(e + 4);
  r.mask1 = LoadLe32(e + 8);
  r.flag1 = e[12];
  r.address2 = LoadLe32(e + 16);
  r.mask2 = LoadLe32(e + 20);
  r.flag2 = e[24];
  r.range1First = LoadLe16(e + 26);
  r.range1Last = LoadLe16(e + 28);
  r.range2First = LoadLe16(e + 30);
  r.range2Last = LoadLe16(e + 32);
  return r;
}

// The ICMP layout differs from EncodeRule's: no code word, so the first address starts at byte 0
// and the identifiers sit at 24–27.
RuleEntry IcmpRule::Encode() const {
  RuleEntry e{};
  StoreLe32(e.data(), address1);
  StoreLe32(e.data() + 4, mask1);
  e[8] = flag1;
  StoreLe32(e.data() + 12, address2);
  StoreLe32(e.data() + 16, mask2);
  e[20] = flag2;
  e[21] = byte21;
  e[22] = byte22;
  StoreLe16(e.data() + 24, idFirst);
  StoreLe16(e.data() + 26, idLast);
  return e;
}

IcmpRule IcmpRule::Decode(const uint8_t* e) {
  IcmpRule r;
  r.address1 = LoadLe32(e);
  r.mask1 = LoadLe32(e + 4);
  r.flag1 = e[8];
  r.address2 = LoadLe32(e + 12);
  r.mask2 = LoadLe32(e + 16);
  r.flag2 = e[20];
  r.byte21 = e[21];
  r.byte22 = e[22];
  r.idFirst = LoadLe16(e + 24);
  r.idLast = LoadLe16(e + 26);
  return r;
}

// The header takes `count` even when fewer entries are given; the missing ones stay zeroed, e.g.
// count 3 with one entry leaves entries 1 and 2 all zero.
std::vector<uint8_t> BuildRuleTable(uint32_t adapter, uint8_t kind, uint32_t count, std::span<const RuleEntry> entries) {
  std::vector<uint8_t> table(kRuleTableHeader + kRuleEntrySize * count, 0);
  StoreLe32(table.data(), adapter);
  table[4] = kind;
  StoreLe32(table.data() + 8, count);
  size_t n = std::min<size_t>(count, entries.size());
  for (size_t i = 0; i < n; ++i)
    std::memcpy(table.data() + kRuleTableHeader + kRuleEntrySize * i, entries[i].data(), kRuleEntrySize);
  return table;
}

bool ParseRuleTable(std::span<const uint8_t> table, RuleTableView& view) {
  if (table.size() < kRuleTableHeader) return false;
  view.adapter = LoadLe32(table.data());
  view.kind = table[4];
  view.count = LoadLe32(table.data() + 8);
  // The size is computed in 64 bits, so a huge count cannot wrap past the length check; bytes past
  // the last entry are ignored.
  const uint64_t need = kRuleTableHeader + uint64_t{kRuleEntrySize} * view.count;
  if (table.size() < need) return false;
  view.entries = table.subspan(kRuleTableHeader, kRuleEntrySize * view.count);
  return true;
}

void LoadDriverRuleTables(DriverLink& driver, DriverRuleArrays& rules) {
  const LineBindings& b = driver.Bindings();
  const LineSettings& s = driver.Settings();
  const uint32_t lanMask = b.lanBoundMask;
  const uint32_t lanNet = b.lanBoundIp & lanMask;
  const uint32_t lanAdapter = b.lanAdapter;

  driver.BeginRuleTables();

  // ICMP from the LAN to anywhere outside it.
  const RuleEntry lanIcmp = IcmpRule{lanNet, lanMask, 1, lanNet, lanMask, 0, 20, 20, 0, 65535}.Encode();
  driver.LoadRuleTable(BuildRuleTable(lanAdapter, kTableIcmp, 1, std::span(&lanIcmp, 1)));

  const CaptureRule fromLan{kKindOrdinary, lanNet, lanMask, 1, lanNet, lanMask, 0, 0, 65535, 0, 65535};
  const CaptureRule dnsRelay{kKindOrdinary, lanNet, lanMask, 0, lanNet, lanMask, 0, 53, 53, 0, 65535};
  for (int i = 0; i < kMaxLines; ++i) {
    const uint32_t adapter = b.lineAdapter[i].load(std::memory_order_relaxed);
    const uint32_t lineIp = ntohl(b.lineIp[i].load(std::memory_order_relaxed));
    // Line addresses are turned into host order here, while the LAN address and mask from the
    // bindings are used as stored.
    if (s.lineEnabled[i] != 1 || lineIp == 0 || adapter == kNoAdapter) continue;

    // ICMP to the line's address with the line's identifiers.
    const RuleEntry lineIcmp = IcmpRule{0, 0, 0, lineIp, 0xFFFFFFFFu, 1, 0, 0, 50000, 50999}.Encode();
    driver.LoadRuleTable(BuildRuleTable(adapter, kTableIcmp, 1, std::span(&lineIcmp, 1)));

    // Every line that passes adds one entry to each array, so with two lines arrays 0 and 2 hold
    // fromLan twice.
    rules.arrays[0].push_back(fromLan);
    rules.arrays[1].push_back(CaptureRule{kKindOrdinary, 0, 0, 0, lineIp, 0xFFFFFFFFu, 1, 50000, 59999, 0, 65535});
    // When dnsRule is nonzero the DNS relay entry comes before fromLan in the UDP LAN-side array.
    if (rules.dnsRule != 0) rules.arrays[2].push_back(dnsRelay);
    rules.arrays[2].push_back(fromLan);
    rules.arrays[3].push_back(CaptureRule{kKindOrdinary, 0, 0, 0, lineIp, 0xFFFFFFFFu, 1, 50000, 51999, 0, 65535});
  }

  // Group 0 pairs arrays 0 and 1 into TCP tables, group 1 pairs arrays 2 and 3 into UDP tables.
  for (int group = 0; group < 2; ++group) {
    const std::vector<CaptureRule>& lanSide = rules.arrays[group * 2];
    const std::vector<CaptureRule>& lineSide = rules.arrays[group * 2 + 1];
    // With no LAN-side entries the group loads no table at all, not even for the lines.
    if (lanSide.empty()) continue;
    const uint8_t kind = group == 0 ? kTableTcp : kTableUdp;
    const uint32_t n = static_cast<uint32_t>(lanSide.size());
    std::vector<RuleEntry> entries;
    entries.reserve(n);
    for (const CaptureRule& r : lanSide) entries.push_back(EncodeRule(r));
    std::vector<uint8_t> table = BuildRuleTable(lanAdapter, kind, n, entries);
    driver.LoadRuleTable(table);
    // Each line's table reuses the buffer: the line-side entries overwrite
    // the first positions and the count stays that of the LAN side.
    const size_t copied = std::min<size_t>(lineSide.size(), n);
    for (size_t e = 0; e < copied; ++e) {
      const RuleEntry entry = EncodeRule(lineSide[e]);
      std::memcpy(table.data() + kRuleTableHeader + kRuleEntrySize * e, entry.data(), kRuleEntrySize);
    }
    for (int i = 0; i < kMaxLines; ++i) {
      // Only lineEnabled is checked here, not the address and adapter tests of the first loop.
      if (s.lineEnabled[i] != 1) continue;
      // Only the adapter word of the header changes; kind and count stay those of the LAN table.
      StoreLe32(table.data(), b.lineAdapter[i].load(std::memory_order_relaxed));
      driver.LoadRuleTable(table);
    }
  }

  driver.EndRuleTables();
}

}  // namespace zr::nat
