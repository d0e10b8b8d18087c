// Rule hits become log lines: the packet library hands over 20-byte
// reports, each is worded from the rule's own name, description and action
// (messages 110 and 111) and sent to the log channel. A short memory of the
// last three first-reports of a call keeps the same hit from being logged
// more than once in five seconds.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>

#include "firewall/FilterRules.h"
#include "firewall/PacketRecords.h"

namespace zr {
class Clock;
}

namespace zr::fw {

// The line of one report, worded from rule (nullopt: a rule no longer in
// force, worded as an empty rejecting rule); "" for a kind other than TCP,
// UDP or ICMP.
std::string RuleHitLine(const RuleHitReport& report, const std::optional<FilterRule>& rule);

class RuleHitLog {
 public:
  static constexpr size_t kMemory = 3;
  static constexpr uint32_t kMemoryMs = 5000;

  RuleHitLog(const RuleMaps& maps, const Clock& clock);
  // The callback: 0 when handled (or refused for its length), 1 when the
  // call was dropped as a repeat. Safe from any thread.
  uint32_t OnRuleHits(std::span<const uint8_t> reports);

 private:
  struct Recent {
    std::array<uint8_t, kRuleHitReportSize> report;
    uint32_t tick;
  };
  const RuleMaps& maps_;
  const Clock& clock_;
  std::mutex mutex_;  // the memory
  std::deque<Recent> recent_;
};

}  // namespace zr::fw
