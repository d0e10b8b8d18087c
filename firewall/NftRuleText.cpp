/*
 * Turns the firewall's rule entries into nftables command text, and parses NFLOG hits back into
 * rule-hit reports. EntryMatch builds one entry's match expression. VerdictChainCommands builds
 * the chain that logs a hit under HitPrefix and gives the verdict. ChainCommands builds a table
 * chain that sends each matching entry to its verdict chain by goto, and ChainNameFor names that
 * chain after a hash of its content. ParseRuleHit reads the prefix a verdict chain logged and the
 * packet's IPv4 header to rebuild the report.
 */
#include "firewall/NftRuleText.h"

#include <charconv>
#include <cstdio>

#include "base/Bytes.h"
#include "console/AddressText.h"

namespace zr::fw {

namespace {

// Appends " field first", or " field first-last" when the two differ. A range covering 0 to full
// adds nothing. For example, ports 80..80 give " tcp dport 80" and 1024..65535 give " tcp dport
// 1024-65535". Each piece starts with a space, which EntryMatch strips at the end.
void AddRange(std::string& out, const char* field, uint32_t first, uint32_t last, bool address, uint32_t full) {
  if (first == 0 && last == full) return;  // any
  auto text = [address](uint32_t v) { return address ? console::FormatIpv4(v) : std::to_string(v); };
  out += ' ';
  out += field;
  out += ' ';
  out += text(first);
  if (last != first) {
    out += '-';
    out += text(last);
  }
}

// Any kind other than TCP is written as udp. Both callers keep ICMP out of this function.
const char* ProtocolOf(uint8_t kind) { return kind == kKindTcp ? "tcp" : "udp"; }

}  // namespace

// The action is reduced to 0 or 1, which ParseRuleHit requires: it rejects an action field above
// 1.
std::string HitPrefix(uint8_t kind, const RuleEntry& e) {
  return "zrfw " + std::to_string(kind) + " " + std::to_string(e.id) + " " + (e.action != 0 ? "1" : "0");
}

std::optional<std::string> EntryMatch(uint8_t kind, const RuleEntry& e) {
  if (e.sourceFirst > e.sourceLast || e.destinationFirst > e.destinationLast) return std::nullopt;
  std::string m;
  AddRange(m, "ip saddr", e.sourceFirst, e.sourceLast, true, 0xFFFFFFFF);
  AddRange(m, "ip daddr", e.destinationFirst, e.destinationLast, true, 0xFFFFFFFF);
  if (kind == kKindIcmp) {
    // For ICMP, the source port fields carry the type and the code. kIcmpAny in either one leaves
    // that field unmatched.
    uint16_t type = e.sourcePortFirst, code = e.sourcePortLast;
    if ((type != kIcmpAny && type > 255) || (code != kIcmpAny && code > 255)) return std::nullopt;
    if (type != kIcmpAny) m += " icmp type " + std::to_string(type);
    if (code != kIcmpAny) m += " icmp code " + std::to_string(code);
  } else {
    if (e.sourcePortFirst > e.sourcePortLast || e.destinationPortFirst > e.destinationPortLast) return std::nullopt;
    std::string proto = ProtocolOf(kind);
    AddRange(m, (proto + " sport").c_str(), e.sourcePortFirst, e.sourcePortLast, false, 65535);
    AddRange(m, (proto + " dport").c_str(), e.destinationPortFirst, e.destinationPortLast, false, 65535);
    if (kind == kKindTcp) {
      if (e.tcpFlags == 0) return std::nullopt;  // no flag can be among none
      char mask[40];
      // For example, tcpFlags 0x03 gives " tcp flags & 0x03 != 0", which holds when the packet has
      // either of those bits.
      std::snprintf(mask, sizeof mask, " tcp flags & 0x%02x != 0", e.tcpFlags);
      m += mask;
    }
  }
  // A table's chain only sees its own kind: an entry with no field of its
  // own still needs a match to stand on.
  if (m.empty()) m = kind == kKindIcmp ? " meta l4proto icmp" : std::string(" meta l4proto ") + ProtocolOf(kind);
  // Drops the leading space that each piece begins with.
  return m.substr(1);
}

// Takes the same inputs as HitPrefix, so entries alike in kind, id and action share one verdict
// chain even when their matches differ.
std::string VerdictChainName(uint8_t kind, const RuleEntry& e) {
  return "v" + std::to_string(kind) + "_" + std::to_string(e.id) + "_" + (e.action != 0 ? "1" : "0");
}

// Writes three commands: create the chain, log under the hit prefix to the NFLOG group at most 10
// a second with a burst of 20, then accept or drop. A packet over the limit skips the log rule but
// still reaches the verdict.
std::string VerdictChainCommands(const NftNames& names, uint8_t kind, const RuleEntry& e) {
  const std::string chain = "ip " + names.table + " " + VerdictChainName(kind, e);
  return "add chain " + chain + "\nadd rule " + chain + " limit rate 10/second burst 20 packets log prefix \"" +
         HitPrefix(kind, e) + "\" group " + std::to_string(names.logGroup) + "\nadd rule " + chain +
         (e.action != 0 ? " accept\n" : " drop\n");
}

// Entries that can never match are left out. Because the rules use goto, a packet that reaches a
// verdict chain never comes back to this chain's later entries.
std::string ChainCommands(const NftNames& names, const std::string& chain, uint8_t kind,
                          std::span<const RuleEntry> entries) {
  std::string out = "add chain ip " + names.table + " " + chain + "\n";
  const std::string rule = "add rule ip " + names.table + " " + chain + " ";
  for (const RuleEntry& e : entries) {
    auto match = EntryMatch(kind, e);
    if (!match) continue;
    out += rule + *match + " goto " + VerdictChainName(kind, e) + "\n";
  }
  return out;
}

// The hash covers every entry's encoded bytes in order, so reordering entries or changing any
// field gives another name. ChainOf deals with two contents that hash alike.
std::string ChainNameFor(uint8_t kind, std::span<const RuleEntry> entries) {
  // FNV-1a over the kind and the entries' bytes.
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  mix(kind);
  for (const RuleEntry& e : entries) {
    std::array<uint8_t, kRuleEntrySize> bytes{};
    EncodeRuleEntry(e, bytes);
    for (uint8_t b : bytes) mix(b);
  }
  char name[24];
  // The name is "t" plus 16 hex digits, so 17 characters and the terminator fit in 24.
  std::snprintf(name, sizeof name, "t%016llx", static_cast<unsigned long long>(h));
  return name;
}

std::optional<RuleHitReport> ParseRuleHit(std::string_view prefix, std::span<const uint8_t> packet, uint32_t ifindex) {
  // "zrfw KIND ID ACTION"
  if (prefix.substr(0, 5) != "zrfw ") return std::nullopt;
  uint32_t fields[3] = {};
  const char* p = prefix.data() + 5;
  const char* end = prefix.data() + prefix.size();
  // Reads exactly three decimal numbers, each followed by a single space except the last. For
  // example, "zrfw 0 17 1" gives kind 0, id 17 and action 1. A sign, a doubled space or trailing
  // text makes it fail.
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, fields[i]);
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
    if (i < 2) {
      if (p == end || *p != ' ') return std::nullopt;
      ++p;
    }
  }
  if (p != end || fields[0] > kKindIcmp || fields[2] > 1) return std::nullopt;

  // Needs an IPv4 packet that holds the whole header its length field claims. A header length
  // below 20 bytes is refused.
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return std::nullopt;
  size_t headerLength = static_cast<size_t>(packet[0] & 0x0F) * 4;
  if (headerLength < 20 || packet.size() < headerLength) return std::nullopt;
  RuleHitReport r;
  r.kind = static_cast<uint8_t>(fields[0]);
  r.ruleId = fields[1];
  r.action = static_cast<uint8_t>(fields[2]);
  // The report keeps only the low 16 bits of the ifindex.
  r.ifindex = static_cast<uint16_t>(ifindex);
  r.source = LoadBe32(packet.data() + 12);
  r.destination = LoadBe32(packet.data() + 16);
  // A later fragment carries no transport header: its ports stay 0.
  bool firstFragment = (LoadBe16(packet.data() + 6) & 0x1FFF) == 0;
  const uint8_t* l4 = packet.data() + headerLength;
  size_t l4Length = packet.size() - headerLength;
  if (firstFragment && r.kind == kKindIcmp && l4Length >= 2) {
    // The ICMP type goes to the low byte of sourcePort and the code to the high byte.
    // destinationPort stays 0.
    r.sourcePort = static_cast<uint16_t>(l4[0] | (l4[1] << 8));  // type, code
  } else if (firstFragment && r.kind != kKindIcmp && l4Length >= 4) {
    r.sourcePort = LoadBe16(l4);
    r.destinationPort = LoadBe16(l4 + 2);
  }
  return r;
}

}  // namespace zr::fw
