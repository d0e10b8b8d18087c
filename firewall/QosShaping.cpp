/*
 * Turns a prorate block into the shaping tree of one interface and a QoS rule list into the
 * classifiers that platform/tc takes. LineShapeOf first adds up the four shares in 128-bit
 * arithmetic. It then gives each level its part of the bandwidth over the larger of baseNumber and
 * that sum, with the whole bandwidth as ceiling. ServiceRulesOf decodes the entries in list order,
 * refuses the whole list at the first level outside 1..kTcLevelCount, and leaves out entries with
 * an empty range.
 */
#include "firewall/QosShaping.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "console/QosRuleFile.h"

namespace zr::fw {

namespace {
// A bandwidth times a share needs 64 bits, times four shares a little more.
__extension__ typedef unsigned __int128 Wide;
}  // namespace

TcLineShape LineShapeOf(const ProrateBlock& block, uint32_t ifindex, uint32_t bandwidthKbit) {
  TcLineShape shape;
  shape.ifindex = ifindex;
  shape.rateKbit = bandwidthKbit;
  Wide shares = 0;
  for (const PriorityLevel& level : block.levels) shares += level.share;
  for (int i = 0; i < kPriorityLevels; ++i) {
    const PriorityLevel& level = block.levels[i];
    // Shares are parts of baseNumber; more than a whole between them are
    // taken as parts of their sum instead.
    Wide whole = std::max<Wide>(level.baseNumber, shares);
    // With 8000 kbit/s, baseNumber 1000 and shares 100, 200, 400, 800, the sum is 1500, so level 1
    // gets 8000×100/1500 = 533 and level 4 gets 4266.
    Wide rate = whole == 0 ? 0 : Wide{bandwidthKbit} * level.share / whole;
    // Every level gets at least 1 kbit/s, even when the bandwidth or its share is 0.
    shape.levels[i].rateKbit = std::max<uint32_t>(1, static_cast<uint32_t>(std::min<Wide>(rate, bandwidthKbit)));
    // The ceiling must not fall below the rate; at bandwidth 0 both become 1.
    shape.levels[i].ceilKbit = std::max(bandwidthKbit, shape.levels[i].rateKbit);
  }
  return shape;
}

Result<std::vector<TcServiceRule>> ServiceRulesOf(std::span<const QosEntryBytes> entries) {
  std::vector<TcServiceRule> rules;
  for (size_t i = 0; i < entries.size(); ++i) {
    console::QosRuleEntry e = *console::DecodeQosRuleEntry(entries[i]);
    // The index in the message is 1-based, so the first entry is "QoS rule 1".
    if (e.level < 1 || e.level > kTcLevelCount)
      return MakeError(EINVAL, "QoS rule " + std::to_string(i + 1) + " names level " + std::to_string(e.level));
    if (e.remoteFirst > e.remoteLast || e.remotePortFirst > e.remotePortLast || e.linePortFirst > e.linePortLast)
      continue;
    TcServiceRule r;
    r.direction = (e.flags & console::qos::kReceiveFlag) ? TcDirection::kReceiving : TcDirection::kSending;
    r.level = e.level;
    r.protocol = e.protocol;
    r.remoteFirst = e.remoteFirst;
    r.remoteLast = e.remoteLast;
    r.remotePortFirst = e.remotePortFirst;
    r.remotePortLast = e.remotePortLast;
    r.linePortFirst = e.linePortFirst;
    r.linePortLast = e.linePortLast;
    rules.push_back(r);
  }
  return rules;
}

}  // namespace zr::fw
