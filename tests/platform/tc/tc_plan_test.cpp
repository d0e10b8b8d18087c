/*
 * Tests the traffic-control planning helpers: ifb interface naming, validation of line shapes and
 * service rules, conversion of kbit rates into class parameters, splitting integer ranges into
 * prefix blocks, and the u32 plans built from service rules. The rule plans are not compared node
 * by node. Walk and Classify run the planned nodes over synthetic IPv4 packets made by Bytes, and
 * the results are compared with Matches, which restates each rule's meaning directly. The random
 * tests use fixed seeds, so a failing round can be reproduced.
 */
#include "platform/tc/TcPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

namespace zr::tc {
namespace {

// Parsing accepts only the exact spelling IfbName produces: a nonzero decimal line without leading
// zeros, within 32 bits, with nothing before the prefix or after the digits.
TEST(TcNames, IfbNamesOfOursAndOthers) {
  EXPECT_EQ(IfbName(7), "zrifb7");
  // The longest possible name, "zrifb4294967295", is 15 characters.
  EXPECT_LE(IfbName(0xFFFFFFFF).size(), 15u);  // IFNAMSIZ - 1
  struct Case {
    const char* name;
    std::optional<uint32_t> line;
  } cases[] = {
      {"zrifb7", 7},        {"zrifb4294967295", 0xFFFFFFFF},
      {"zrifb0", {}},       {"zrifb07", {}},
      {"zrifb", {}},        {"zrifb4294967296", {}},
      {"zrifb1x", {}},      {"ifb0", {}},
      {"zrifb-1", {}},      {"xzrifb1", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(LineOfIfbName(c.name), c.line) << c.name;
}

// A shape ValidateShape accepts: interface 3, an 8000 kbit line, and four levels given as {rate,
// ceiling} with every ceiling at the line rate.
TcLineShape GoodShape() {
  TcLineShape s;
  s.ifindex = 3;
  s.rateKbit = 8000;
  s.levels = {{{4000, 8000}, {2000, 8000}, {1000, 8000}, {1000, 8000}}};
  return s;
}

// Each bad shape changes one field of GoodShape, and each must fail with EINVAL; a ceiling one
// below its rate (500 against 499) counts as bad.
TEST(TcValidate, Shapes) {
  EXPECT_TRUE(ValidateShape(GoodShape()));
  TcLineShape noIndex = GoodShape();
  noIndex.ifindex = 0;
  TcLineShape noRate = GoodShape();
  noRate.rateKbit = 0;
  TcLineShape noLevelRate = GoodShape();
  noLevelRate.levels[2].rateKbit = 0;
  TcLineShape lowCeiling = GoodShape();
  lowCeiling.levels[3] = {500, 499};
  for (const TcLineShape& bad : {noIndex, noRate, noLevelRate, lowCeiling}) {
    Status s = ValidateShape(bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, EINVAL);
  }
  // All-ones 32-bit rates pass, and so does a level rate of 1 under a ceiling equal to the line
  // rate.
  TcLineShape huge = GoodShape();
  huge.rateKbit = 0xFFFFFFFF;
  huge.levels[0] = {1, 0xFFFFFFFF};
  EXPECT_TRUE(ValidateShape(huge));
}

// Each bad rule differs from a good one in one field and sits second in a two-rule list, so the
// error text must number rules from 1. Levels outside 1..4, reversed ranges and a direction
// outside the enum are rejected.
TEST(TcValidate, Rules) {
  TcServiceRule good;
  good.level = 1;
  std::vector<TcServiceRule> bad(6, good);
  bad[0].level = 0;
  bad[1].level = 5;
  bad[2].remoteFirst = 10, bad[2].remoteLast = 9;
  bad[3].remotePortFirst = 80, bad[3].remotePortLast = 79;
  bad[4].linePortFirst = 2, bad[4].linePortLast = 1;
  bad[5].direction = static_cast<TcDirection>(7);
  EXPECT_TRUE(ValidateRules(std::vector<TcServiceRule>{good, good}));
  for (size_t i = 0; i < bad.size(); ++i) {
    std::vector<TcServiceRule> list{good, bad[i]};
    Status s = ValidateRules(list);
    ASSERT_FALSE(s) << i;
    EXPECT_EQ(s.error().code, EINVAL);
    EXPECT_NE(s.error().text.find("service rule 2"), std::string::npos) << s.error().text;
  }
  // The list length is capped at kTcMaxServiceRules, inclusive.
  EXPECT_TRUE(ValidateRules(std::vector<TcServiceRule>(kTcMaxServiceRules, good)));
  EXPECT_FALSE(ValidateRules(std::vector<TcServiceRule>(kTcMaxServiceRules + 1, good)));
}

TEST(TcParams, RatesBurstsAndQueues) {
  // One kbit is 125 bytes per second, so 8000 kbit gives 1,000,000 bytes.
  EXPECT_EQ(KbitToBytes(8000), 1'000'000u);
  // 0xFFFFFFFF * 125 is about 5.4e11, so the product must be formed in 64 bits.
  EXPECT_EQ(KbitToBytes(0xFFFFFFFF), 536'870'911'875u);  // no 32-bit overflow

  // On the line class, rate and ceiling are both the line rate. The burst is 10 ms of it
  // (1,000,000 / 100 = 10,000), and the quantum is the MTU plus 14 (1500 becomes 1514).
  ClassParams line = LineClassParams(8000, 1500);
  EXPECT_EQ(line.rateBytes, 1'000'000u);
  EXPECT_EQ(line.ceilBytes, 1'000'000u);
  EXPECT_EQ(line.burstBytes, 10'000u);  // 10 ms
  EXPECT_EQ(line.quantum, 1514u);

  // A slow class still holds a few full frames; a huge one stays bounded.
  EXPECT_EQ(LineClassParams(64, 1500).burstBytes, 3u * 1514);
  EXPECT_EQ(LineClassParams(0xFFFFFFFF, 1500).burstBytes, 16u << 20);
  EXPECT_EQ(LineClassParams(64, 1492).quantum, 1506u);  // a PPP line

  // A level with rate 1000 and ceiling 8000 kbit, at level 3. The burst comes from the rate: 10 ms
  // is 1250 bytes, raised to the 4542 floor. The cburst comes from the ceiling: 10 ms is 10,000
  // bytes. The prio is the level minus one.
  ClassParams level = LevelClassParams({1000, 8000}, 3, 1500);
  EXPECT_EQ(level.rateBytes, 125'000u);
  EXPECT_EQ(level.ceilBytes, 1'000'000u);
  EXPECT_EQ(level.burstBytes, 3u * 1514);
  EXPECT_EQ(level.cburstBytes, 10'000u);
  EXPECT_EQ(level.prio, 2u);  // level 1 is served first

  // The expected limits fit about 100 ms at the ceiling counted in 1514-byte frames, with a floor
  // of 32 and a cap of 1000. For example, 8000 kbit is 1,000,000 B/s, 100 ms of that is 100,000
  // bytes, and 100,000 / 1514 gives 66; 100,000 kbit gives 825.
  struct {
    uint32_t ceil, packets;
  } queues[] = {{8000, 66}, {1, 32}, {100'000, 825}, {10'000'000, 1000}};
  for (auto q : queues) EXPECT_EQ(FifoLimit(q.ceil, 1500), q.packets) << q.ceil;
}

TEST(TcRanges, KnownDecompositions) {
  using B = PrefixBlock;
  // A block is {value, mask}. A range spanning the whole width is the single match-all block {0,
  // 0}, and a single value gets the full mask.
  EXPECT_EQ(DecomposeRange(0, 0xFFFFFFFF, 32), (std::vector<B>{{0, 0}}));
  EXPECT_EQ(DecomposeRange(0, 0xFFFF, 16), (std::vector<B>{{0, 0}}));
  EXPECT_EQ(DecomposeRange(80, 80, 16), (std::vector<B>{{80, 0xFFFF}}));
  // 6881..6889 splits into aligned power-of-two blocks: 6881 alone, then 6882-6883, 6884-6887 and
  // 6888-6889.
  EXPECT_EQ(DecomposeRange(6881, 6889, 16),
            (std::vector<B>{{6881, 0xFFFF}, {6882, 0xFFFE}, {6884, 0xFFFC}, {6888, 0xFFFE}}));
  // 198.51.100.0 - 198.51.100.255
  EXPECT_EQ(DecomposeRange(0xC6336400, 0xC63364FF, 32), (std::vector<B>{{0xC6336400, 0xFFFFFF00}}));
  // A reversed range yields no blocks rather than failing.
  EXPECT_TRUE(DecomposeRange(9, 8, 16).empty());
  // The worst cases: everything but both ends.
  EXPECT_EQ(DecomposeRange(1, 0xFFFE, 16).size(), 30u);
  EXPECT_EQ(DecomposeRange(1, 0xFFFFFFFE, 32).size(), 62u);
}

// For random 16-bit ranges, the blocks must tile the range exactly: each block is aligned, each
// begins where the previous one ended, and the last ends at last + 1.
TEST(TcRanges, BlocksCoverExactlyTheRange) {
  std::mt19937 rng(13);
  for (int round = 0; round < 3000; ++round) {
    uint32_t a = rng() & 0xFFFF, b = rng() & 0xFFFF;
    // Every third round keeps the range within 40 values, so short ranges with ragged ends are
    // tested often.
    if (round % 3 == 0) b = std::min<uint32_t>(0xFFFF, a + (rng() % 40));
    uint32_t first = std::min(a, b), last = std::max(a, b);
    std::vector<PrefixBlock> blocks = DecomposeRange(first, last, 16);
    ASSERT_LE(blocks.size(), 30u);
    uint32_t next = first;
    for (const PrefixBlock& blk : blocks) {
      // An aligned block has no value bits where its mask is clear.
      ASSERT_EQ(blk.value & ~blk.mask & 0xFFFF, 0u) << "unaligned block";
      ASSERT_EQ(blk.value, next) << "gap or overlap";
      // A block's size is its cleared mask bits plus one; for example, mask 0xFFFC covers 4
      // values.
      next = blk.value + ((~blk.mask & 0xFFFF) + 1);
    }
    ASSERT_EQ(next, last + 1);
  }
}

// --- service rules, checked by running their classifiers -------------------------

struct Packet {
  // The default protocol is 6, TCP.
  uint8_t protocol = 6;
  uint32_t src = 0, dst = 0;
  uint16_t sport = 0, dport = 0;
  uint16_t fragmentOffset = 0;  // in 8-byte units
  int optionWords = 0;          // IPv4 options, 4 bytes each
};

// Builds the smallest IPv4 packet a classifier can read: a 20-byte header, the option words, then
// 8 bytes whose first word holds the source port in its high half and the destination port in its
// low half. Addresses and ports are stored most significant byte first.
std::vector<uint8_t> Bytes(const Packet& p) {
  std::vector<uint8_t> b(20 + 4 * p.optionWords + 8, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  // Version 4 in the high nibble, and the header length in 4-byte words in the low nibble; Walk
  // reads this nibble to skip the header, options included.
  b[0] = static_cast<uint8_t>(0x40 | (5 + p.optionWords));
  // The offset is written into bytes 6-7 with no flag bits set, so any nonzero value marks a later
  // fragment.
  b[6] = static_cast<uint8_t>(p.fragmentOffset >> 8);
  b[7] = static_cast<uint8_t>(p.fragmentOffset);
  b[8] = 64;
  b[9] = p.protocol;
  put32(12, p.src);
  put32(16, p.dst);
  // The ports follow the options, so a plan that read them at a fixed offset of 20 would fail the
  // option cases.
  put32(20 + 4 * p.optionWords, uint32_t{p.sport} << 16 | p.dport);
  return b;
}

// What the kernel's u32 does with one preference: the nodes of a table in
// the order they were added; a link goes on in its table (past the IPv4
// header when it says so) and, when nothing there decides, the walk goes on
// after the linking node; a word outside the packet ends the preference.
std::optional<uint32_t> Walk(const U32Rule& rule, uint32_t table, size_t off, const std::vector<uint8_t>& pkt,
                             bool& truncated) {
  for (const U32Node& node : rule.nodes) {
    if (node.table != table) continue;
    bool match = true;
    for (const U32Key& k : node.keys) {
      // Key offsets are relative to the current base, which becomes the transport header after a
      // skipping link.
      size_t at = off + k.offset;
      // A word that does not fit in the packet sets truncated. This unwinds every nested Walk,
      // because each caller returns as soon as it sees the flag.
      if (at + 4 > pkt.size()) {
        truncated = true;
        return std::nullopt;
      }
      // The word is read most significant byte first, the same order Bytes writes.
      uint32_t word = uint32_t{pkt[at]} << 24 | uint32_t{pkt[at + 1]} << 16 | uint32_t{pkt[at + 2]} << 8 | pkt[at + 3];
      // Every key of a node must match; the loop does not stop early, so every key's bounds are
      // still checked.
      if ((word & k.mask) != k.value) match = false;
    }
    if (!match) continue;
    if (node.link) {
      // The header length comes from the low nibble of the byte at the base, times 4. For example,
      // two option words give 7 * 4 = 28.
      size_t next = node.skipIpHeader ? off + (pkt[off] & 0x0F) * 4 : off;
      std::optional<uint32_t> r = Walk(rule, node.link, next, pkt, truncated);
      // A class found in the linked table, or a truncation, ends the walk. Otherwise the nodes
      // after the linking node are tried.
      if (r || truncated) return r;
      continue;
    }
    return node.classId;
  }
  return std::nullopt;
}

// Plans are tried in turn, and the first class found wins. Truncation is reset for each plan, so
// it ends only the plan it hit.
uint32_t Classify(const std::vector<U32Rule>& plans, const Packet& p) {
  std::vector<uint8_t> pkt = Bytes(p);
  for (const U32Rule& plan : plans) {  // in preference order
    bool truncated = false;
    if (std::optional<uint32_t> c = Walk(plan, 0, 0, pkt, truncated)) return *c;
  }
  return 0;  // the qdisc's default class
}

uint32_t Classify(const std::vector<TcServiceRule>& rules, const Packet& p) {
  std::vector<U32Rule> plans;
  // Each rule is planned with its own index, so list order becomes preference order;
  // EarlierRuleWins depends on this.
  for (size_t i = 0; i < rules.size(); ++i) plans.push_back(PlanServiceRule(rules[i], i));
  return Classify(plans, p);
}

// The rule as the interface describes it.
bool Matches(const TcServiceRule& r, const Packet& p) {
  // For a sending rule the remote end is the destination and the line port is the source port; for
  // a receiving rule both swap.
  const bool sending = r.direction == TcDirection::kSending;
  uint32_t remote = sending ? p.dst : p.src;
  if (remote < r.remoteFirst || remote > r.remoteLast) return false;
  if (r.protocol != 0 && p.protocol != r.protocol) return false;
  // Port ranges count only when at least one of them is narrower than 0..65535.
  bool portRanges = r.linePortFirst != 0 || r.linePortLast != 0xFFFF || r.remotePortFirst != 0 ||
                    r.remotePortLast != 0xFFFF;
  bool portsApply = portRanges && (r.protocol == 0 || CarriesPorts(r.protocol));
  if (!portsApply) return true;
  // A rule for any protocol that has port ranges can match only TCP or UDP packets.
  if (r.protocol == 0 && p.protocol != 6 && p.protocol != 17) return false;
  // A later fragment carries no transport header, so it never matches a port-bound rule.
  if (p.fragmentOffset != 0) return false;
  uint16_t linePort = sending ? p.sport : p.dport, remotePort = sending ? p.dport : p.sport;
  return linePort >= r.linePortFirst && linePort <= r.linePortLast && remotePort >= r.remotePortFirst &&
         remotePort <= r.remotePortLast;
}

constexpr uint32_t kLab = 0xC6336400;  // 198.51.100.0

// Three rules at distinct levels, each with packets just inside and just outside its ranges. The
// ping rule's remote port fields must be ignored, because ICMP carries no ports.
TEST(TcRulePlan, TypicalRulesClassifyAsMeant) {
  TcServiceRule web;  // sending to any web server: level 1
  web.level = 1;
  web.protocol = 6;
  web.remotePortFirst = web.remotePortLast = 443;
  TcServiceRule games;  // received from a host range on a port range, any protocol: level 2
  games.direction = TcDirection::kReceiving;
  games.level = 2;
  games.remoteFirst = kLab + 10, games.remoteLast = kLab + 20;
  games.linePortFirst = 27000, games.linePortLast = 27015;
  TcServiceRule pings;  // ICMP to one host: level 3; the port fields do not apply
  pings.level = 3;
  pings.protocol = 1;
  pings.remoteFirst = pings.remoteLast = kLab + 1;
  pings.remotePortFirst = pings.remotePortLast = 7;
  std::vector<TcServiceRule> rules{web, games, pings};

  struct Case {
    const char* what;
    Packet p;
    uint32_t cls;
  } cases[] = {
      {"https out", {6, kLab + 2, 0xCB007107, 50000, 443}, LevelClass(1)},
      {"https out with IP options", {6, kLab + 2, 0xCB007107, 50000, 443, 0, 3}, LevelClass(1)},
      {"udp 443 out is not tcp", {17, kLab + 2, 0xCB007107, 50000, 443}, 0},
      {"https later fragment", {6, kLab + 2, 0xCB007107, 50000, 443, 185}, 0},
      {"game udp in", {17, kLab + 15, kLab + 2, 4000, 27010}, LevelClass(2)},
      {"game tcp in, last host and port", {6, kLab + 20, kLab + 2, 1, 27015}, LevelClass(2)},
      {"game host just outside", {17, kLab + 21, kLab + 2, 4000, 27010}, 0},
      {"game port just outside", {17, kLab + 15, kLab + 2, 4000, 27016}, 0},
      {"game icmp has no ports", {1, kLab + 15, kLab + 2, 0, 0}, 0},
      {"ping out", {1, kLab + 2, kLab + 1, 0x0800, 0}, LevelClass(3)},
      {"ping elsewhere", {1, kLab + 2, kLab + 3, 0x0800, 0}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Classify(rules, c.p), c.cls) << c.what;
}

// When two rules both match, the one listed first decides, whatever their levels.
TEST(TcRulePlan, EarlierRuleWins) {
  TcServiceRule broad;  // all TCP: level 4
  broad.level = 4;
  broad.protocol = 6;
  TcServiceRule narrow;  // port 22: level 1, but listed after
  narrow.level = 1;
  narrow.remotePortFirst = narrow.remotePortLast = 22;
  Packet ssh{6, kLab + 2, kLab + 1, 40000, 22};
  EXPECT_EQ(Classify({broad, narrow}, ssh), LevelClass(4));
  EXPECT_EQ(Classify({narrow, broad}, ssh), LevelClass(1));
}

// Rule addresses start in kLab + 0..59 and span up to 70, while packets draw from kLab + 0..139,
// so many packets fall on each side of a range. Ports are mostly drawn from 990..1069, around the
// rule ports 1000..1058. One packet in six is a later fragment, and packets carry 0 to 2 option
// words.
TEST(TcRulePlan, RandomRulesMatchExactlyTheirPackets) {
  std::mt19937 rng(1913);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto range16 = [&](uint16_t& first, uint16_t& last) {
    switch (pick(3)) {
      case 0: first = 0, last = 0xFFFF; break;
      case 1: first = last = static_cast<uint16_t>(1000 + pick(20)); break;
      default: first = static_cast<uint16_t>(1000 + pick(20)), last = static_cast<uint16_t>(first + pick(40)); break;
    }
  };
  const uint8_t protocols[] = {0, 0, 6, 17, 1, 132, 47};
  for (int round = 0; round < 400; ++round) {
    TcServiceRule r;
    r.direction = pick(2) ? TcDirection::kSending : TcDirection::kReceiving;
    r.level = static_cast<uint8_t>(1 + pick(4));
    r.protocol = protocols[pick(7)];
    if (pick(3)) {
      r.remoteFirst = kLab + pick(60);
      r.remoteLast = r.remoteFirst + pick(70);
    }
    range16(r.linePortFirst, r.linePortLast);
    range16(r.remotePortFirst, r.remotePortLast);
    ASSERT_TRUE(ValidateRules(std::vector<TcServiceRule>{r}));
    std::vector<U32Rule> plans{PlanServiceRule(r, 0)};
    // 184 is the worst case shown in SizesAddUpInsteadOfMultiplying: 2 * 62 + 30 + 30.
    ASSERT_LE(plans[0].nodes.size(), 184u);
    for (int i = 0; i < 150; ++i) {
      Packet p;
      p.protocol = protocols[pick(7)];
      p.src = kLab + pick(140);
      p.dst = kLab + pick(140);
      p.sport = static_cast<uint16_t>(pick(4) ? 990 + pick(80) : pick(65536));
      p.dport = static_cast<uint16_t>(pick(4) ? 990 + pick(80) : pick(65536));
      p.fragmentOffset = pick(6) ? 0 : static_cast<uint16_t>(1 + pick(100));
      p.optionWords = static_cast<int>(pick(3));
      uint32_t want = Matches(r, p) ? LevelClass(r.level) : 0;
      ASSERT_EQ(Classify(plans, p), want) << "round " << round << " packet " << i;
    }
  }
}

// A rule for any protocol with the worst address and port ranges. Its node count grows as the sum
// of the block counts, not their product (62 * 30 * 30).
TEST(TcRulePlan, SizesAddUpInsteadOfMultiplying) {
  TcServiceRule worst;
  worst.remoteFirst = 1, worst.remoteLast = 0xFFFFFFFE;  // 62 blocks
  worst.linePortFirst = 1, worst.linePortLast = 0xFFFE;  // 30 blocks
  worst.remotePortFirst = 1, worst.remotePortLast = 0xFFFE;
  U32Rule plan = PlanServiceRule(worst, 39);
  // The plan at index 39 gets preference 40 and linked tables 79 and 80.
  EXPECT_EQ(plan.pref, 40);
  EXPECT_EQ(plan.tables, (std::vector<uint32_t>{79, 80}));
  EXPECT_EQ(plan.nodes.size(), 2u * 62 + 30 + 30);  // tcp and udp, then a table per port range

  // One port against a range: folded into one table of single keys.
  TcServiceRule folded;
  folded.protocol = 17;
  folded.linePortFirst = folded.linePortLast = 5060;
  folded.remotePortFirst = 10000, folded.remotePortLast = 10003;
  U32Rule f = PlanServiceRule(folded, 0);
  EXPECT_EQ(f.tables.size(), 1u);
  EXPECT_EQ(f.nodes.size(), 2u);  // the port pair key, then the root node

  // Matching everything is one node with a match-all key.
  TcServiceRule all;
  // A default rule matches every packet, and its class is that of level 4.
  U32Rule a = PlanServiceRule(all, 0);
  ASSERT_EQ(a.nodes.size(), 1u);
  EXPECT_EQ(a.nodes[0].keys, (std::vector<U32Key>{{0, 0, 0}}));
  EXPECT_EQ(a.nodes[0].classId, LevelClass(4));
  // The linked tables' nodes come before the root nodes that lead to them.
  EXPECT_NE(plan.nodes.front().table, 0u);
  EXPECT_EQ(plan.nodes.back().table, 0u);
}

}  // namespace
}  // namespace zr::tc
