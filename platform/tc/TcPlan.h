// The pure part of the shaper: the handles and names that mark what is ours,
// the validation both the kernel layer and its fake apply, the class
// parameters (bytes, bursts, queue lengths) derived from kbit/s, and the u32
// classifiers a service rule becomes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"
#include "platform/tc/TrafficControl.h"

namespace zr::tc {

// --- handles and names ---------------------------------------------------------

inline constexpr uint16_t kRootMajor = 0x5a52;      // "5a52:" root HTB of a line and of its ifb
inline constexpr uint16_t kLineClassMinor = 0x1;    // 5a52:1, the whole line
inline constexpr uint16_t kFifoMajorBase = 0x5a60;  // 5a61: .. 5a64:, the levels' queues
inline constexpr uint16_t kRedirectPref = 0x5a52;   // our filter on a line's ingress qdisc
inline constexpr uint16_t kIngressMajor = 0xffff;   // the ingress qdisc's fixed handle

constexpr uint32_t Handle(uint16_t major, uint16_t minor) { return (uint32_t{major} << 16) | minor; }
constexpr uint16_t LevelClassMinor(int level) { return static_cast<uint16_t>(0x10 + level); }
constexpr uint32_t LevelClass(int level) { return Handle(kRootMajor, LevelClassMinor(level)); }
constexpr uint16_t LevelFifoMajor(int level) { return static_cast<uint16_t>(kFifoMajorBase + level); }

// "zrifb<line ifindex>": at most 15 bytes for any index.
std::string IfbName(uint32_t lineIfindex);
// The line index an ifb name of ours stands for; nullopt for any other name.
std::optional<uint32_t> LineOfIfbName(std::string_view name);

// --- validation ------------------------------------------------------------------

Status ValidateShape(const TcLineShape& shape);
Status ValidateRules(std::span<const TcServiceRule> rules);

// --- class parameters --------------------------------------------------------------

struct ClassParams {
  uint64_t rateBytes = 0;  // bytes per second
  uint64_t ceilBytes = 0;
  uint32_t burstBytes = 0;   // depth of the rate bucket
  uint32_t cburstBytes = 0;  // depth of the ceiling bucket
  uint32_t quantum = 0;      // bytes a class sends per turn among classes of one priority
  uint32_t prio = 0;         // HTB priority: 0 is served first
};

uint64_t KbitToBytes(uint32_t kbit);
// `mtu` is the interface's MTU (the frames queued are at most mtu + 14 bytes).
ClassParams LineClassParams(uint32_t rateKbit, uint32_t mtu);
ClassParams LevelClassParams(const TcLevel& level, int levelNumber, uint32_t mtu);
// Packets the level's pfifo holds: about 100 ms at the ceiling.
uint32_t FifoLimit(uint32_t ceilKbit, uint32_t mtu);

// --- ranges --------------------------------------------------------------------------

// An aligned block of numbers: value with the bits outside `mask` zero.
struct PrefixBlock {
  uint32_t value = 0;
  uint32_t mask = 0;  // high bits set: a prefix (0 = every number)
  bool operator==(const PrefixBlock&) const = default;
};

// The fewest aligned blocks that together hold exactly [first, last] of a
// `bits`-bit number space (32 for addresses, 16 for ports): at most
// 2 * (bits - 1). Empty when first > last.
std::vector<PrefixBlock> DecomposeRange(uint32_t first, uint32_t last, int bits);

// --- u32 classifiers -------------------------------------------------------------------

// One 32-bit comparison: (word at offset & mask) == value. Values and masks
// here are numbers (host order); the kernel layer turns them into network
// order. Offsets count from the IPv4 header, or from the transport header in
// a table reached through a link that skips the IPv4 header.
struct U32Key {
  uint32_t value = 0;
  uint32_t mask = 0;
  int32_t offset = 0;
  bool operator==(const U32Key&) const = default;
};

struct U32Node {
  uint32_t table = 0;     // 0: the preference's root table; else a table of ours (1..0x7ff)
  std::vector<U32Key> keys;  // all must match; never empty (a match-all key has mask 0)
  uint32_t link = 0;      // nonzero: on a match go on in this table
  bool skipIpHeader = false;  // the link moves past the IPv4 header (its length from IHL)
  uint32_t classId = 0;   // nonzero: a match sends the packet to this class (terminal)
  bool operator==(const U32Node&) const = default;
};

// The classifiers of one rule, all under one preference: the tables to create
// first, then the nodes in the order they are installed (the linked tables'
// nodes before the root nodes that lead to them, so a rule never matches
// half-installed).
struct U32Rule {
  uint16_t pref = 0;
  std::vector<uint32_t> tables;
  std::vector<U32Node> nodes;
};

// Offsets of the words the rules look at.
inline constexpr int32_t kIpProtocolWord = 8;   // TTL, protocol, checksum
inline constexpr int32_t kIpSourceWord = 12;
inline constexpr int32_t kIpDestinationWord = 16;
inline constexpr int32_t kIpFragmentWord = 4;   // identification, flags, fragment offset
inline constexpr int32_t kPortsWord = 0;        // source port, destination port (after the link)

bool CarriesPorts(uint8_t protocol);

// The classifiers of rule number `index` (0-based, in list order) of a valid
// list: preference index + 1, tables 2 * index + 1 and 2 * index + 2.
//
// Size: a range of addresses is at most 62 blocks and one of ports at most
// 30. Address blocks (times the protocols, two at most) are root nodes; each
// constrained port dimension gets a table of its own chained behind them, so
// the counts add instead of multiply: at most 2 * 62 + 30 + 30 = 184 nodes
// and 2 tables per rule (two port ranges are folded into one table of single
// keys when that is not larger).
U32Rule PlanServiceRule(const TcServiceRule& rule, size_t index);

}  // namespace zr::tc
