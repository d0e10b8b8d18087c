/*
 * Words the rule-hit reports of the packet library as log lines and sends them to the log relay.
 * OnRuleHits works under the mutex first: it ages out old memory entries, drops the whole call
 * when its first report matches one remembered within kMemoryMs, and otherwise remembers that
 * report. After the lock is released it decodes each report, looks up the rule in maps_ and sends
 * the line from RuleHitLine. Only the first report of each call enters the memory.
 */
#include "firewall/RuleHitLog.h"

#include <cstdio>
#include <cstring>

#include "console/AddressText.h"
#include "firewall/ErrorLog.h"
#include "firewall/FirewallStrings.h"
#include "platform/clock/Clock.h"
#include "platform/log/LogFrame.h"
#include "runtime/Logging.h"

namespace zr::fw {

std::string RuleHitLine(const RuleHitReport& r, const std::optional<FilterRule>& rule) {
  FilterRule none;
  none.action = 0;
  // A rule not found is worded from a default FilterRule whose action is 0, so the hit reads as
  // rejected.
  const FilterRule& f = rule ? *rule : none;
  const char* action = FwText(f.action != 0 ? kStrPassed : kStrRejected);
  std::string source = console::FormatIpv4(r.source);
  std::string destination = console::FormatIpv4(r.destination);
  char line[kLogTextMax + 1];
  if (r.kind == kKindTcp || r.kind == kKindUdp) {
    std::snprintf(line, sizeof line, FwText(kStrRuleHitPorts), r.kind == kKindTcp ? "TCP" : "UDP", f.name.c_str(),
                  f.description.c_str(), action, source.c_str(), destination.c_str(),
                  static_cast<unsigned>(r.sourcePort), static_cast<unsigned>(r.destinationPort));
  } else if (r.kind == kKindIcmp) {
    // The type is printed in decimal after "0x", as the console's readers
    // know it.
    std::snprintf(line, sizeof line, FwText(kStrRuleHitIcmp), f.name.c_str(), f.description.c_str(), action,
                  source.c_str(), destination.c_str(), static_cast<int>(r.sourcePort & 0xFF),
                  static_cast<unsigned>(r.sourcePort >> 8));
  } else {
    return {};
  }
  // A line cut at the buffer's end must not end in half a character.
  std::string text(line);
  // CompleteUtf8Length trims the text back to its last whole UTF-8 sequence.
  text.resize(CompleteUtf8Length(text));
  return text;
}

RuleHitLog::RuleHitLog(const RuleMaps& maps, const Clock& clock) : maps_(maps), clock_(clock) {}

uint32_t RuleHitLog::OnRuleHits(std::span<const uint8_t> reports) {
  // A length that is not a whole number of reports logs error 35. It still answers 0, as handled.
  if (reports.size() % kRuleHitReportSize != 0) {
    FW_ERROR(35, kUnitMainThread);
    return 0;
  }
  if (reports.empty()) return 0;
  {
    std::lock_guard lock(mutex_);
    uint32_t now = clock_.TickMs();
    // Entries leave from the front only, as they age out.
    while (!recent_.empty() && now - recent_.front().tick >= kMemoryMs) recent_.pop_front();
    for (const Recent& r : recent_)
      if (now - r.tick < kMemoryMs && std::memcmp(r.report.data(), reports.data(), kRuleHitReportSize) == 0) return 1;
    // With three entries already remembered, the oldest makes room.
    if (recent_.size() >= kMemory) recent_.pop_front();
    Recent entry{};
    std::memcpy(entry.report.data(), reports.data(), kRuleHitReportSize);
    entry.tick = now;
    recent_.push_back(entry);
  }
  // The lines are sent outside the lock, so other callers are not held up while logging. Without a
  // log client, nothing is sent and the call still answers 0.
  LogRelayClient* client = LogClient();
  for (size_t at = 0; at < reports.size(); at += kRuleHitReportSize) {
    RuleHitReport r = DecodeRuleHitReport(std::span<const uint8_t, kRuleHitReportSize>(reports.data() + at, kRuleHitReportSize));
    std::string line = RuleHitLine(r, maps_.Find(r.kind, r.ruleId));
    if (!line.empty() && client) client->SendFrameStr(kModuleFirewall, 1, line.c_str());
  }
  return 0;
}

}  // namespace zr::fw
