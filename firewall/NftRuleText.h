// What a rule table means on Linux, written as nftables commands.
//
// The firewall's table "ip zr_fw" holds one base chain, "prerouting", in
// the prerouting hook at priority -350: before the NAT's queue rules
// (raw, -300), so a rejected packet never reaches the NAT. It judges IPv4
// only; ARP, IPv6 and what the gateway sends itself never pass it.
//
//   1. Replies to the NAT's own sessions are left to the NAT: TCP and UDP to
//      an adapter's own address on a port of 50000-59999, and ICMP echo
//      replies and errors to an adapter's own address (sets "own" for
//      interfaces, "ppp_own" for the dial-up links).
//   2. Every packet of a kind that has a table on its input interface goes
//      to that table's chain; every PPP interface stands for the one
//      dial-up adapter.
//
// A table's chain tries its entries in order; the first whose fields all
// match decides: pass = accept (the packet goes on), reject = drop. An entry
// is one rule that goes to its verdict chain; the verdict chain logs the hit
// to the NFLOG group, at most 10 a second (burst 20) so a busy pass rule
// cannot flood the log, and then gives the verdict. A packet that an entry
// does not match costs that one rule. Fields: address and port ranges
// (inclusive), the TCP flag mask (the entry applies when the packet has at
// least one of the masked flags), ICMP type and code (20 in either means
// any). The three option bytes have no meaning yet.
//
// Chains are named after their content, so identical tables (the WAN table
// of every line) share one chain, entries of one kind, id and action share
// one verdict chain, and a reload that changes nothing sends nothing but
// the small base chain.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "firewall/PacketRecords.h"

namespace zr::fw {

struct NftNames {
  std::string table = "zr_fw";
  int priority = -350;
  uint16_t logGroup = 964;
};

// The NAT's translated ports, whose replies only the NAT judges.
inline constexpr uint16_t kNatPortFirst = 50000, kNatPortLast = 59999;
// What a hit report copies of a packet: the IPv4 header (at most 60 bytes)
// and the first 4 bytes after it.
inline constexpr uint32_t kHitCopyBytes = 64;

// The log prefix of an entry: "zrfw KIND ID ACTION".
std::string HitPrefix(uint8_t kind, const RuleEntry& entry);
// The match of one entry of a table of kind; nullopt when it can never
// match (an empty range, a TCP mask of 0, an ICMP value above 255).
std::optional<std::string> EntryMatch(uint8_t kind, const RuleEntry& entry);
// The verdict chain of an entry: "v<kind>_<id>_<action>".
std::string VerdictChainName(uint8_t kind, const RuleEntry& entry);
// The commands that create an entry's verdict chain.
std::string VerdictChainCommands(const NftNames& names, uint8_t kind, const RuleEntry& entry);
// The commands that create chain `name` holding the entries (their verdict
// chains must exist).
std::string ChainCommands(const NftNames& names, const std::string& chain, uint8_t kind,
                          std::span<const RuleEntry> entries);
// A chain name for a table's content.
std::string ChainNameFor(uint8_t kind, std::span<const RuleEntry> entries);

// The report of one NFLOG hit: kind, rule id and action from the prefix,
// addresses and ports from the packet, bytes 2-3 the input interface.
// nullopt for a prefix that is not ours or a packet too short to tell.
std::optional<RuleHitReport> ParseRuleHit(std::string_view prefix, std::span<const uint8_t> packet, uint32_t ifindex);

}  // namespace zr::fw
