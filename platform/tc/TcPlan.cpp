#include "platform/tc/TcPlan.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace zr::tc {
namespace {

constexpr std::string_view kIfbPrefix = "zrifb";
constexpr uint32_t kEthernetHeader = 14;
// A bucket holds 10 ms at its rate: enough that the timer's granularity does
// not cut the rate, small enough that a burst does not overrun a line's
// modem queue. Never less than a few full frames, never more than 16 MiB
// (the kernel keeps bucket depths as 32-bit transmit times).
constexpr uint64_t kBurstDivisor = 100;
constexpr uint32_t kBurstFrames = 3;
constexpr uint64_t kBurstMax = 16u << 20;
// A level's queue holds about 100 ms at its ceiling, 32 to 1000 packets.
constexpr uint64_t kQueueDivisor = 10;
constexpr uint32_t kQueueMin = 32, kQueueMax = 1000;

uint32_t FrameBytes(uint32_t mtu) { return (mtu == 0 ? 1500 : mtu) + kEthernetHeader; }

uint32_t BurstFor(uint64_t bytesPerSecond, uint32_t frame) {
  uint64_t burst = std::max<uint64_t>(bytesPerSecond / kBurstDivisor, uint64_t{kBurstFrames} * frame);
  return static_cast<uint32_t>(std::min(burst, kBurstMax));
}

Error Invalid(std::string text) { return MakeError(EINVAL, std::move(text)); }

std::vector<U32Key> PortKeys(uint16_t first, uint16_t last, int shift) {
  std::vector<U32Key> keys;
  for (const PrefixBlock& b : DecomposeRange(first, last, 16))
    keys.push_back({b.value << shift, b.mask << shift, kPortsWord});
  return keys;
}

}  // namespace

std::string IfbName(uint32_t lineIfindex) { return std::string(kIfbPrefix) + std::to_string(lineIfindex); }

std::optional<uint32_t> LineOfIfbName(std::string_view name) {
  if (!name.starts_with(kIfbPrefix)) return std::nullopt;
  std::string_view digits = name.substr(kIfbPrefix.size());
  if (digits.empty() || digits.size() > 10 || digits[0] == '0') return std::nullopt;
  uint32_t index = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return index;
}

Status ValidateShape(const TcLineShape& shape) {
  if (shape.ifindex == 0) return Invalid("shaping: no interface");
  if (shape.rateKbit == 0) return Invalid("shaping: a line rate of 0 kbit/s");
  for (int i = 0; i < kTcLevelCount; ++i) {
    const TcLevel& level = shape.levels[i];
    if (level.rateKbit == 0)
      return Invalid("shaping: level " + std::to_string(i + 1) + " has a rate of 0 kbit/s");
    if (level.ceilKbit < level.rateKbit)
      return Invalid("shaping: level " + std::to_string(i + 1) + " has a ceiling below its rate");
  }
  return {};
}

Status ValidateRules(std::span<const TcServiceRule> rules) {
  if (rules.size() > kTcMaxServiceRules)
    return Invalid("service rules: " + std::to_string(rules.size()) + " rules, at most " +
                   std::to_string(kTcMaxServiceRules));
  for (size_t i = 0; i < rules.size(); ++i) {
    const TcServiceRule& r = rules[i];
    std::string which = "service rule " + std::to_string(i + 1) + ": ";
    if (r.direction != TcDirection::kSending && r.direction != TcDirection::kReceiving)
      return Invalid(which + "no direction");
    if (r.level < 1 || r.level > kTcLevelCount) return Invalid(which + "level " + std::to_string(r.level));
    if (r.remoteFirst > r.remoteLast) return Invalid(which + "remote address range reversed");
    if (r.remotePortFirst > r.remotePortLast) return Invalid(which + "remote port range reversed");
    if (r.linePortFirst > r.linePortLast) return Invalid(which + "line port range reversed");
  }
  return {};
}

uint64_t KbitToBytes(uint32_t kbit) { return uint64_t{kbit} * 1000 / 8; }

ClassParams LineClassParams(uint32_t rateKbit, uint32_t mtu) {
  ClassParams p;
  p.rateBytes = p.ceilBytes = KbitToBytes(rateKbit);
  p.burstBytes = p.cburstBytes = BurstFor(p.rateBytes, FrameBytes(mtu));
  p.quantum = FrameBytes(mtu);
  p.prio = 0;
  return p;
}

ClassParams LevelClassParams(const TcLevel& level, int levelNumber, uint32_t mtu) {
  ClassParams p;
  p.rateBytes = KbitToBytes(level.rateKbit);
  p.ceilBytes = KbitToBytes(std::max(level.ceilKbit, level.rateKbit));
  p.burstBytes = BurstFor(p.rateBytes, FrameBytes(mtu));
  p.cburstBytes = BurstFor(p.ceilBytes, FrameBytes(mtu));
  // One full frame per turn: the levels differ in priority, so the quantum
  // only shares among classes of one level, and a frame keeps it fair.
  p.quantum = FrameBytes(mtu);
  p.prio = static_cast<uint32_t>(levelNumber - 1);
  return p;
}

uint32_t FifoLimit(uint32_t ceilKbit, uint32_t mtu) {
  uint64_t packets = KbitToBytes(ceilKbit) / kQueueDivisor / FrameBytes(mtu);
  return static_cast<uint32_t>(std::clamp<uint64_t>(packets, kQueueMin, kQueueMax));
}

std::vector<PrefixBlock> DecomposeRange(uint32_t first, uint32_t last, int bits) {
  std::vector<PrefixBlock> blocks;
  const uint64_t space = uint64_t{1} << bits;
  const uint32_t full = static_cast<uint32_t>(space - 1);
  uint64_t lo = first;
  const uint64_t hi = std::min<uint64_t>(last, space - 1);
  while (lo <= hi) {
    // The largest aligned block that starts at lo and ends within the range.
    uint64_t size = lo == 0 ? space : (lo & (~lo + 1));
    while (lo + size - 1 > hi) size >>= 1;
    blocks.push_back({static_cast<uint32_t>(lo), full & ~static_cast<uint32_t>(size - 1)});
    lo += size;
  }
  return blocks;
}

bool CarriesPorts(uint8_t protocol) {
  return protocol == 6 || protocol == 17 || protocol == 33 || protocol == 132 || protocol == 136;
}

U32Rule PlanServiceRule(const TcServiceRule& rule, size_t index) {
  U32Rule plan;
  plan.pref = static_cast<uint16_t>(index + 1);
  const bool sending = rule.direction == TcDirection::kSending;
  // The ports word holds the source port in its high half: the line's port
  // is the source of what it sends and the destination of what it receives.
  const int linePortShift = sending ? 16 : 0;
  const int remotePortShift = sending ? 0 : 16;
  const int32_t remoteWord = sending ? kIpDestinationWord : kIpSourceWord;
  const uint32_t target = LevelClass(rule.level);

  bool linePorts = rule.linePortFirst != 0 || rule.linePortLast != 0xFFFF;
  bool remotePorts = rule.remotePortFirst != 0 || rule.remotePortLast != 0xFFFF;
  if (rule.protocol != 0 && !CarriesPorts(rule.protocol)) linePorts = remotePorts = false;

  std::vector<uint8_t> protocols;  // 0: no protocol key
  if (rule.protocol != 0)
    protocols = {rule.protocol};
  else if (linePorts || remotePorts)
    protocols = {6, 17};
  else
    protocols = {0};

  std::vector<std::vector<U32Key>> dims;
  if (linePorts) dims.push_back(PortKeys(rule.linePortFirst, rule.linePortLast, linePortShift));
  if (remotePorts) dims.push_back(PortKeys(rule.remotePortFirst, rule.remotePortLast, remotePortShift));
  if (dims.size() == 2 && dims[0].size() * dims[1].size() <= dims[0].size() + dims[1].size()) {
    // Both ports sit in one word: a pair of blocks is one key.
    std::vector<U32Key> pairs;
    for (const U32Key& a : dims[0])
      for (const U32Key& b : dims[1]) pairs.push_back({a.value | b.value, a.mask | b.mask, kPortsWord});
    dims = {std::move(pairs)};
  }

  for (size_t d = 0; d < dims.size(); ++d) plan.tables.push_back(static_cast<uint32_t>(2 * index + 1 + d));

  for (size_t d = dims.size(); d-- > 0;) {
    for (const U32Key& key : dims[d]) {
      U32Node node;
      node.table = plan.tables[d];
      node.keys = {key};
      if (d + 1 == dims.size())
        node.classId = target;
      else
        node.link = plan.tables[d + 1];
      plan.nodes.push_back(std::move(node));
    }
  }

  for (uint8_t protocol : protocols) {
    for (const PrefixBlock& block : DecomposeRange(rule.remoteFirst, rule.remoteLast, 32)) {
      U32Node node;
      if (protocol != 0) node.keys.push_back({uint32_t{protocol} << 16, 0x00FF0000, kIpProtocolWord});
      if (block.mask != 0) node.keys.push_back({block.value, block.mask, remoteWord});
      if (!dims.empty()) {
        // Later fragments have no ports where the port tables would look.
        node.keys.push_back({0, 0x00001FFF, kIpFragmentWord});
        node.link = plan.tables[0];
        node.skipIpHeader = true;
      } else {
        node.classId = target;
      }
      if (node.keys.empty()) node.keys.push_back({0, 0, 0});
      plan.nodes.push_back(std::move(node));
    }
  }
  return plan;
}

}  // namespace zr::tc
