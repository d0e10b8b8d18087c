// The engine's access policy at work: what the packet handle thread asks
// when a LAN host opens a session or sends a web request, what the
// console's commands reload, drop and report, and the daily URL log care
// of the main loop. It owns the policy data with PolicyLock (PolicyStore),
// the URL log and the URL filter.
//
// Lock use: the access check and the URL filter hold PolicyLock while they
// read the tables; a reload holds it only to swap them; the traffic report
// holds it to keep the report socket while it sends. The checks that need
// no table -- is the filter on, is the port a web port, does the segment
// begin with "GET " -- come first and without the lock, so an established
// connection's segments never wait for it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "console/ReportDatagram.h"
#include "nat/core/PacketInfo.h"
#include "nat/translate/UrlFilter.h"
#include "nat/translate/UrlLog.h"
#include "policy/AccessPolicy.h"

namespace zr {
class Clock;
}

namespace zr::nat {

struct ScheduleClock;
class SessionTables;

struct AccessControlParts {
  const Clock* clock = nullptr;              // local date of the URL log, age of its files
  const ScheduleClock* schedule = nullptr;   // week slot of the schedules, time of a verdict
  std::string urlLogDirectory;               // ends with '/'
  std::vector<std::string> unloggedEndings;  // [CtrIfVisual] of the console ini file
  policy::ReportSinkFactory openReportSink = policy::OpenLocalReportSink;
};

// The hosts of a traffic report: every LAN host one of whose sessions has
// counted traffic, with its rates in bytes per second as the sessions'
// two-second windows give them at local minute:second.
std::vector<console::TrafficHost> TrafficReportHosts(const SessionTables& tables, int minute, int second);

class AccessControl {
 public:
  explicit AccessControl(AccessControlParts parts);

  policy::PolicyStore& Store() { return store_; }
  UrlLog& Log() { return log_; }
  UrlFilter& Filter() { return filter_; }

  // The packet handle thread's start and the console's "reload the
  // policy" (3): the files of consoleDir replace the tables in one step.
  policy::PolicyLoadResult LoadAccessPolicy(const std::string& consoleDir);
  // The thread's end and the console's "drop the policy" (5).
  void ReleaseAccessPolicy();

  // May this LAN packet (protocol code 1 TCP, 2 UDP) open a session?
  bool AllowsSession(const PacketInfo& info, uint8_t protocolCode);
  // The URL filter on the payload of an unfragmented outbound TCP segment:
  // kUrlReject when the request is refused.
  UrlVerdict FilterRequest(std::span<const uint8_t> payload, const PacketInfo& info);

  // Console commands 6 and 7.
  void SetUrlReport(bool on) { filter_.SetUrlReport(on); }
  // The main loop's calendar refresh: old URL logs go.
  void DeleteUrlLogFile();
  // Console command 8: begin, one datagram per LAN host, end.
  void SendTrafficReport(const SessionTables& tables);

 private:
  const Clock& clock_;
  const ScheduleClock& schedule_;
  policy::PolicyStore store_;
  UrlLog log_;
  UrlFilter filter_;
};

}  // namespace zr::nat
