/*
 * Converts the firewall's record structs to and from the fixed little-endian byte layouts the
 * packet library takes: rule entries and tables, rule-hit reports, address records, adapter lists,
 * the QoS shaping block and the service-rule list. Encoders either start from a zeroed buffer or
 * write every byte, so padding and unused slots come out 0. Decoders check counts against the span
 * they are given before reading. MakeRuleTable leaves the adapter field 0 until
 * SetRuleTableAdapter writes it.
 */
#include "firewall/PacketRecords.h"

#include <algorithm>
#include <cstring>

#include "base/Bytes.h"

namespace zr::fw {

RuleEntry EntryOf(const console::FilterRule& rule) {
  RuleEntry e;
  e.id = rule.id;
  e.action = rule.action;
  e.options = rule.options;
  e.sourceFirst = rule.sourceFirst;
  e.sourceLast = rule.sourceLast;
  e.destinationFirst = rule.destinationFirst;
  e.destinationLast = rule.destinationLast;
  // ICMP rules put type and code in the source port slots. Their destination ports and TCP flag
  // mask keep their default 0, as the entry layout requires.
  if (rule.kind == kKindIcmp) {
    e.sourcePortFirst = rule.icmpType;
    e.sourcePortLast = rule.icmpCode;
  } else {
    e.sourcePortFirst = rule.sourcePortFirst;
    e.sourcePortLast = rule.sourcePortLast;
    e.destinationPortFirst = rule.destinationPortFirst;
    e.destinationPortLast = rule.destinationPortLast;
    // The mask means something to TCP only; UDP entries carry 0.
    if (rule.kind == kKindTcp) e.tcpFlags = rule.tcpFlags;
  }
  return e;
}

void EncodeRuleEntry(const RuleEntry& e, std::span<uint8_t, kRuleEntrySize> out) {
  uint8_t* p = out.data();
  // The memset is what zeroes the pad bytes 33-35, since no field writes them.
  std::memset(p, 0, kRuleEntrySize);
  StoreLe32(p, e.id);
  p[4] = e.action;
  // The three option bytes are copied raw into bytes 5-7, with no byte order applied.
  std::memcpy(p + 5, e.options.data(), 3);
  StoreLe32(p + 8, e.sourceFirst);
  StoreLe32(p + 12, e.sourceLast);
  StoreLe32(p + 16, e.destinationFirst);
  StoreLe32(p + 20, e.destinationLast);
  StoreLe16(p + 24, e.sourcePortFirst);
  StoreLe16(p + 26, e.sourcePortLast);
  StoreLe16(p + 28, e.destinationPortFirst);
  StoreLe16(p + 30, e.destinationPortLast);
  p[32] = e.tcpFlags;
}

RuleEntry DecodeRuleEntry(std::span<const uint8_t, kRuleEntrySize> in) {
  const uint8_t* p = in.data();
  RuleEntry e;
  e.id = LoadLe32(p);
  e.action = p[4];
  std::memcpy(e.options.data(), p + 5, 3);
  e.sourceFirst = LoadLe32(p + 8);
  e.sourceLast = LoadLe32(p + 12);
  e.destinationFirst = LoadLe32(p + 16);
  e.destinationLast = LoadLe32(p + 20);
  e.sourcePortFirst = LoadLe16(p + 24);
  e.sourcePortLast = LoadLe16(p + 26);
  e.destinationPortFirst = LoadLe16(p + 28);
  e.destinationPortLast = LoadLe16(p + 30);
  e.tcpFlags = p[32];
  return e;
}

std::vector<uint8_t> MakeRuleTable(uint8_t kind, std::span<const RuleEntry> entries) {
  // The vector starts zeroed, so the adapter field (bytes 0-3) and the pad bytes 5-7 are 0. For
  // example, two entries give 12 + 2 x 36 = 84 bytes.
  std::vector<uint8_t> table(kRuleTableHeader + entries.size() * kRuleEntrySize, 0);
  table[4] = kind;
  StoreLe32(table.data() + 8, static_cast<uint32_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i)
    EncodeRuleEntry(entries[i], std::span<uint8_t, kRuleEntrySize>(table.data() + kRuleTableHeader + i * kRuleEntrySize,
                                                                   kRuleEntrySize));
  return table;
}

void SetRuleTableAdapter(std::span<uint8_t> table, uint32_t adapter) {
  // A span shorter than the 4-byte adapter field is left untouched rather than written past.
  if (table.size() >= 4) StoreLe32(table.data(), adapter);
}

std::optional<RuleTable> DecodeRuleTable(std::span<const uint8_t> table) {
  if (table.size() < kRuleTableHeader) return std::nullopt;
  uint32_t count = LoadLe32(table.data() + 8);
  // Dividing instead of multiplying keeps a huge count from overflowing. For example, 84 bytes
  // hold (84 - 12) / 36 = 2 entries, so a count of 3 gives nullopt. Bytes beyond count entries are
  // ignored.
  if (count > (table.size() - kRuleTableHeader) / kRuleEntrySize) return std::nullopt;
  RuleTable t;
  t.adapter = LoadLe32(table.data());
  t.kind = table[4];
  // The reserve comes after the check, so count is bounded by the bytes actually present.
  t.entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i)
    t.entries.push_back(DecodeRuleEntry(
        std::span<const uint8_t, kRuleEntrySize>(table.data() + kRuleTableHeader + i * kRuleEntrySize, kRuleEntrySize)));
  return t;
}

void EncodeRuleHitReport(const RuleHitReport& r, std::span<uint8_t, kRuleHitReportSize> out) {
  uint8_t* p = out.data();
  p[0] = r.action;
  p[1] = r.kind;
  StoreLe16(p + 2, r.ifindex);
  StoreLe32(p + 4, r.ruleId);
  StoreLe32(p + 8, r.source);
  StoreLe32(p + 12, r.destination);
  // For ICMP the port field holds type | code << 8. Stored little-endian, this puts the type at
  // byte 16 and the code at byte 17.
  StoreLe16(p + 16, r.sourcePort);
  StoreLe16(p + 18, r.destinationPort);
}

RuleHitReport DecodeRuleHitReport(std::span<const uint8_t, kRuleHitReportSize> in) {
  const uint8_t* p = in.data();
  RuleHitReport r;
  r.action = p[0];
  r.kind = p[1];
  r.ifindex = LoadLe16(p + 2);
  r.ruleId = LoadLe32(p + 4);
  r.source = LoadLe32(p + 8);
  r.destination = LoadLe32(p + 12);
  r.sourcePort = LoadLe16(p + 16);
  r.destinationPort = LoadLe16(p + 18);
  return r;
}

std::array<uint8_t, kAddressRecordSize> EncodeAddressRecord(const AddressRecord& r) {
  std::array<uint8_t, kAddressRecordSize> out{};
  StoreLe32(out.data(), r.adapter);
  // Slot i sits at 4 + 4i, so the sixth slot ends exactly at byte 28.
  for (int i = 0; i < kAdapterAddresses; ++i) StoreLe32(out.data() + 4 + 4 * i, r.addresses[i]);
  return out;
}

AddressRecord DecodeAddressRecord(std::span<const uint8_t, kAddressRecordSize> in) {
  AddressRecord r;
  r.adapter = LoadLe32(in.data());
  for (int i = 0; i < kAdapterAddresses; ++i) r.addresses[i] = LoadLe32(in.data() + 4 + 4 * i);
  return r;
}

std::vector<uint8_t> EncodeAdapterList(std::span<const AdapterEntry> adapters) {
  // The list is a 4-byte count plus the entries, zero-filled. This leaves MAC bytes 10-11 and the
  // unused tail of each name field 0.
  std::vector<uint8_t> out(4 + adapters.size() * kAdapterEntrySize, 0);
  StoreLe32(out.data(), static_cast<uint32_t>(adapters.size()));
  for (size_t i = 0; i < adapters.size(); ++i) {
    uint8_t* p = out.data() + 4 + i * kAdapterEntrySize;
    StoreLe32(p, adapters[i].handle);
    std::memcpy(p + 4, adapters[i].mac.data(), 6);
    std::string_view name = adapters[i].name;
    // The field keeps its terminator: a longer name is cut.
    std::memcpy(p + kAdapterNameOffset, name.data(), std::min(name.size(), kAdapterNameWidth - 1));
  }
  return out;
}

std::vector<AdapterEntry> DecodeAdapterList(std::span<const uint8_t> list) {
  std::vector<AdapterEntry> out;
  if (list.size() < 4) return out;
  uint32_t count = LoadLe32(list.data());
  size_t whole = (list.size() - 4) / kAdapterEntrySize;
  // The stated count is cut to the whole entries present. For example, 4 + 1000 bytes hold one
  // 524-byte entry, so a count of 5 yields one entry and the partial remainder is skipped.
  if (count > whole) count = static_cast<uint32_t>(whole);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = list.data() + 4 + i * kAdapterEntrySize;
    AdapterEntry e;
    e.handle = LoadLe32(p);
    std::memcpy(e.mac.data(), p + 4, 6);
    e.name = LoadText(p + kAdapterNameOffset, kAdapterNameWidth);
    out.push_back(std::move(e));
  }
  return out;
}

std::array<uint8_t, kProrateBlockSize> EncodeProrateBlock(const ProrateBlock& b) {
  std::array<uint8_t, kProrateBlockSize> out{};
  uint8_t* p = out.data();
  StoreLe32(p, b.adapter);
  StoreLe32(p + 4, b.freePacket);
  StoreLe32(p + 8, b.sendQueue);
  StoreLe32(p + 12, b.baseNumber);
  StoreLe32(p + 16, b.fixed30);
  // The signed P/I/D values are stored as their 32-bit patterns; the decoder casts them back to
  // int32_t.
  StoreLe32(p + 20, static_cast<uint32_t>(b.qosP));
  StoreLe32(p + 24, static_cast<uint32_t>(b.qosI));
  StoreLe32(p + 28, static_cast<uint32_t>(b.qosD));
  StoreLe32(p + 32, b.bandwidth);
  for (int i = 0; i < kPriorityLevels; ++i) {
    uint8_t* l = p + 36 + 20 * i;
    StoreLe32(l, b.levels[i].index);
    // Bytes 4-7 of each 20-byte level record are written 0 and skipped by the decoder. Level i
    // starts at 36 + 20i, so level 3 ends at byte 116.
    StoreLe32(l + 4, 0);
    StoreLe32(l + 8, b.levels[i].baseNumber);
    StoreLe32(l + 12, b.levels[i].scale);
    StoreLe32(l + 16, b.levels[i].share);
  }
  return out;
}

ProrateBlock DecodeProrateBlock(std::span<const uint8_t, kProrateBlockSize> in) {
  const uint8_t* p = in.data();
  ProrateBlock b;
  b.adapter = LoadLe32(p);
  b.freePacket = LoadLe32(p + 4);
  b.sendQueue = LoadLe32(p + 8);
  b.baseNumber = LoadLe32(p + 12);
  b.fixed30 = LoadLe32(p + 16);
  b.qosP = static_cast<int32_t>(LoadLe32(p + 20));
  b.qosI = static_cast<int32_t>(LoadLe32(p + 24));
  b.qosD = static_cast<int32_t>(LoadLe32(p + 28));
  b.bandwidth = LoadLe32(p + 32);
  for (int i = 0; i < kPriorityLevels; ++i) {
    const uint8_t* l = p + 36 + 20 * i;
    // The brace order index, baseNumber, scale, share follows PriorityLevel's member order. This
    // order is why the offsets skip l + 4.
    b.levels[i] = {LoadLe32(l), LoadLe32(l + 8), LoadLe32(l + 12), LoadLe32(l + 16)};
  }
  return b;
}

std::array<uint8_t, kQosRuleListSize> EncodeQosRuleList(uint32_t adapter, std::span<const QosEntryBytes> entries) {
  std::array<uint8_t, kQosRuleListSize> out{};
  // Entries past the slot count are dropped, and the stored count says how many were written.
  // Unused slots stay zero.
  size_t count = std::min(entries.size(), kQosRuleSlots);
  StoreLe32(out.data(), adapter);
  StoreLe32(out.data() + 4, static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i)
    std::memcpy(out.data() + 8 + i * console::qos::kEntrySize, entries[i].data(), console::qos::kEntrySize);
  return out;
}

QosRuleList DecodeQosRuleList(std::span<const uint8_t, kQosRuleListSize> in) {
  QosRuleList list;
  list.adapter = LoadLe32(in.data());
  // A stored count above the slot count is capped, so the copies never read past the fixed-size
  // span.
  size_t count = std::min<size_t>(LoadLe32(in.data() + 4), kQosRuleSlots);
  for (size_t i = 0; i < count; ++i) {
    QosEntryBytes e;
    std::memcpy(e.data(), in.data() + 8 + i * console::qos::kEntrySize, e.size());
    list.entries.push_back(e);
  }
  return list;
}

}  // namespace zr::fw
