#include "nat/translate/AccessControl.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "nat/core/NatSettings.h"
#include "nat/translate/SessionTables.h"
#include "platform/clock/Clock.h"
#include "runtime/Logging.h"

namespace zr::nat {

namespace {

WeekSlot SlotOf(const ScheduleClock& clock) {
  return {clock.day.load(std::memory_order_relaxed), clock.halfHour.load(std::memory_order_relaxed)};
}

struct Rates {
  uint64_t up = 0, down = 0;
};

// A window's bytes as one rate sample: a window begun at most 2 s ago is
// still filling, so the one before it counts; one begun 3 or 4 s ago holds
// the last whole two seconds; anything older is stale.
uint32_t WindowBytes(int nowSeconds, uint8_t startMinute, uint8_t startSecond, uint32_t previous, uint32_t current) {
  const int age = std::abs(nowSeconds - (startMinute * 60 + startSecond));
  if (age <= 2) return previous;
  if (age <= 4) return current;
  return 0;
}

}  // namespace

std::vector<console::TrafficHost> TrafficReportHosts(const SessionTables& tables, int minute, int second) {
  const int now = minute * 60 + second;
  // The tables are read while the handle thread changes them: a report may
  // be a moment behind, never torn.
  std::map<uint32_t, Rates> hosts;
  for (ProtocolKind kind : {kProtoTcp, kProtoUdp, kProtoIcmp}) {
    const SessionTable& table = tables.Table(kind);
    for (uint32_t i = 0; i < table.Size(); ++i) {
      const NatSession& s = table.At(i);
      if (s.state != SESSION_IN_USE) continue;
      const uint32_t outPrev = s.outBytesPrev, outCur = s.outBytesCur;
      const uint32_t inPrev = s.inBytesPrev, inCur = s.inBytesCur;
      if (outPrev != 0 || outCur != 0) {
        hosts[s.lanIp].up += WindowBytes(now, s.outMinute, s.outSecond, outPrev, outCur);
      }
      if (inPrev != 0 || inCur != 0) {
        hosts[s.lanIp].down += WindowBytes(now, s.inMinute, s.inSecond, inPrev, inCur);
      }
    }
  }
  std::vector<console::TrafficHost> out;
  out.reserve(hosts.size());
  for (const auto& [host, rates] : hosts) {
    // The windows are two seconds long.
    out.push_back({host, static_cast<uint32_t>(rates.up / 2), static_cast<uint32_t>(rates.down / 2)});
  }
  return out;
}

AccessControl::AccessControl(AccessControlParts parts)
    : clock_(*parts.clock),
      schedule_(*parts.schedule),
      store_(std::move(parts.openReportSink)),
      log_(*parts.clock, std::move(parts.urlLogDirectory), std::move(parts.unloggedEndings)),
      filter_(store_, log_, *parts.schedule) {}

policy::PolicyLoadResult AccessControl::LoadAccessPolicy(const std::string& consoleDir) {
  return store_.LoadAccessPolicy(consoleDir);
}

void AccessControl::ReleaseAccessPolicy() { store_.ReleaseAccessPolicy(); }

bool AccessControl::AllowsSession(const PacketInfo& info, uint8_t protocolCode) {
  std::lock_guard<std::mutex> guard(store_.PolicyLock());
  const policy::AccessPolicy* policy = store_.Current();
  // No tables (or no group in them): no access rules apply.
  if (policy == nullptr) return true;
  return policy->AllowsSession(info.srcIp, protocolCode, info.dstIp, info.dstPort, SlotOf(schedule_));
}

UrlVerdict AccessControl::FilterRequest(std::span<const uint8_t> payload, const PacketInfo& info) {
  if (payload.size() < kShortestRequest || !LooksLikeGet(payload)) return kUrlPass;
  if (store_.Switches().urlFilter != 1 || !store_.WebPorts().Contains(info.dstPort)) return kUrlPass;
  std::lock_guard<std::mutex> guard(store_.PolicyLock());
  // The switch again, as the tables under the lock have it.
  const policy::AccessPolicy* policy = store_.Current();
  if (policy == nullptr || policy->Switches().urlFilter != 1) return kUrlPass;
  return filter_.FilterUrl(payload, info);
}

void AccessControl::DeleteUrlLogFile() { log_.DeleteUrlLogFile(store_.Switches().urlLogDays); }

void AccessControl::SendTrafficReport(const SessionTables& tables) {
  std::lock_guard<std::mutex> guard(store_.PolicyLock());
  LogSink* sink = store_.ReportSink();
  if (sink == nullptr) return;
  const std::tm now = clock_.LocalNow();
  const std::vector<console::TrafficHost> hosts = TrafficReportHosts(tables, now.tm_min, now.tm_sec);
  const auto send = [sink](const console::Report& report) {
    const console::ReportBytes bytes = console::EncodeReport(report);
    sink->Send(bytes.data(), bytes.size());
  };
  send(console::TrafficBegin{});
  for (const console::TrafficHost& h : hosts) send(h);
  send(console::TrafficEnd{});
}

}  // namespace zr::nat
