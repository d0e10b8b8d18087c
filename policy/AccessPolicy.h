// Who may reach what, and when: the NAT's runtime form of the console's
// access policy files. A user group is a set of LAN address ranges with
// service rules (which destinations a new TCP or UDP session may go to) and
// URL rules (which web requests pass), each rule bound to a schedule; the
// last enabled group of the file is also the group of every LAN address
// no other group lists.
//
// An AccessPolicy is built whole from the files and never changed after;
// a reload builds the next one beside it and PolicyStore swaps the two
// under PolicyLock, so the packet path sees the old tables or the new,
// never a half-built one. The web ports are the exception: the console
// only ever adds to them while the engine runs (a port once examined stays
// examined until the service restarts), so they live in the store, outside
// any one policy, in a set the packet path reads without the lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Result.h"
#include "console/AccessFiles.h"
#include "console/WebFiles.h"
#include "platform/log/LogSink.h"
#include "policy/Schedule.h"
#include "policy/UrlPatternTree.h"

namespace zr::policy {

// The four switches of the "FwUserDefine.Dat" header; all 0 when the file
// could not be read (or no policy is loaded).
struct PolicySwitches {
  uint8_t urlFilter = 0;  // 1: outbound web requests go through the URL filter
  uint8_t dnsRule = 0;
  uint8_t urlLog = 0;        // nonzero: every verdict goes to the URL log
  uint32_t urlLogDays = 0;   // age limit of the URL log files; 0 keeps them
  bool operator==(const PolicySwitches&) const = default;
};

// Protocol codes of the service rules.
inline constexpr uint8_t kServiceTcp = console::access::kProtocolTcp;  // 1
inline constexpr uint8_t kServiceUdp = console::access::kProtocolUdp;  // 2

struct AccessService {
  uint32_t addressFirst = 0, addressLast = 0;  // numeric, inclusive
  uint32_t portFirst = 0, portLast = 0;        // inclusive
  uint8_t protocol = 0;
  std::string name;  // at most 199 characters
  bool Matches(uint8_t protocolCode, uint32_t destination, uint16_t port) const {
    return protocol == protocolCode && destination >= addressFirst && destination <= addressLast &&
           port >= portFirst && port <= portLast;
  }
};

// A rule of a group resolved to the index of its target (URL list or
// service set) and of its schedule.
struct AccessRuleRef {
  uint32_t target = 0;
  uint8_t allow = 0;
  uint32_t schedule = 0;
  bool operator==(const AccessRuleRef&) const = default;
};

struct AccessGroup {
  uint8_t urlDefault = 0;
  uint8_t serviceDefault = 0;
  // The range starts sorted ascending and, separately, the range ends
  // sorted ascending, interleaved: start 0, end 0, start 1, end 1, ...
  std::vector<uint32_t> boundaries;
  std::vector<AccessRuleRef> urlRules;
  std::vector<AccessRuleRef> serviceRules;

  // Does one of the group's ranges hold the address? A group without
  // ranges holds none.
  bool Holds(uint32_t address) const;
};

// What the five files gave, ready to build tables from (the readers'
// results; tests and the fuzz target make these directly).
struct PolicySources {
  std::vector<console::ServiceSet> serviceSets;
  ScheduleList schedules;
  std::vector<console::UrlList> urlLists;
  console::UserDefineFile users;  // switches and groups
};

class AccessPolicy {
 public:
  // The tables of the sources: only enabled groups count, rules are
  // resolved by name (the first list or set of that name; a rule naming
  // none is dropped; a schedule name no schedule has gives schedule 0).
  explicit AccessPolicy(const PolicySources& sources);

  const PolicySwitches& Switches() const { return switches_; }
  size_t GroupCount() const { return groups_.size(); }
  const AccessGroup& Group(size_t index) const { return groups_[index]; }
  const std::vector<std::vector<AccessService>>& ServiceSets() const { return serviceSets_; }
  const std::vector<std::string>& ServiceSetNames() const { return serviceSetNames_; }
  const ScheduleTable& Schedules() const { return schedules_; }
  size_t UrlListCount() const { return urlLists_.size(); }
  const UrlPatternTree& UrlList(size_t index) const { return urlLists_[index]; }
  // Some pattern of some list begins with "*.": the URL filter also tries
  // the wildcard form of a host name.
  bool UrlWildcard() const { return urlWildcard_; }

  // The group of a LAN address (host order): the first of the groups but
  // the last that holds it, else the last. 0 with fewer than two groups --
  // the caller checks GroupCount() before using it.
  size_t FindAccessGroup(uint32_t address) const;

  // May a LAN host open a session (protocol code 1 TCP, 2 UDP) to the
  // destination? The group's service rules in order, each in force only
  // while its schedule is active in `slot`; the first rule with a service
  // that matches decides, else the group's serviceDefault. Without any
  // group no access rules apply.
  bool AllowsSession(uint32_t source, uint8_t protocolCode, uint32_t destination, uint16_t port, WeekSlot slot) const;

 private:
  PolicySwitches switches_;
  std::vector<std::vector<AccessService>> serviceSets_;
  std::vector<std::string> serviceSetNames_;
  std::vector<AccessGroup> groups_;
  ScheduleTable schedules_;
  std::vector<UrlPatternTree> urlLists_;
  bool urlWildcard_ = false;
};

// The destination ports whose requests the URL filter examines. Only ever
// added to; Contains is safe from any thread while another adds.
class WebPortSet {
 public:
  // Ports beyond 16 bits are never a TCP destination port: they are left out.
  void Add(uint32_t port);
  bool Contains(uint16_t port) const {
    return (words_[port >> 6].load(std::memory_order_relaxed) >> (port & 63)) & 1;
  }

 private:
  std::array<std::atomic<uint64_t>, 1024> words_{};
};

// The datagram socket of the report datagrams, towards 127.0.0.1:port.
using ReportSinkFactory = std::function<Result<std::unique_ptr<LogSink>>(uint16_t port)>;
Result<std::unique_ptr<LogSink>> OpenLocalReportSink(uint16_t port);

// What a load read, for the log and for tests.
struct PolicyLoadResult {
  bool loaded = false;       // false: the report socket failed and nothing was read
  uint16_t reportPort = 0;
  bool upgradedUserFile = false;
  size_t groups = 0;         // enabled groups
};

// Reads the five files of consoleDir ("" when the console directory is not
// known: nothing is read), creating a missing one and rewriting a
// version-1 "FwUserDefine.Dat" as version 2, and adds the enabled web
// ports to `ports`. A file that is missing and cannot be created, cannot be
// read, or does not carry its signature contributes nothing; records cut
// short are left out and logged.
PolicySources ReadPolicyFiles(const std::string& consoleDir, WebPortSet& ports, bool* upgraded = nullptr);

// The policy data of the engine and PolicyLock, which guards it: the
// packet path holds the lock while it checks access and judges a web
// request; the console's reload holds it only to swap tables.
class PolicyStore {
 public:
  explicit PolicyStore(ReportSinkFactory openReportSink = OpenLocalReportSink);
  ~PolicyStore();

  std::mutex& PolicyLock() const { return lock_; }

  // [PortUDPConnect] PortForUDPConnect of consoleDir's "ZRCtrl.ini" (1961
  // by default) names the report port; when its socket cannot be opened
  // nothing else is loaded. Otherwise the files are read and the new
  // tables replace the current ones (release and load in one step).
  PolicyLoadResult LoadAccessPolicy(const std::string& consoleDir);
  // Drops the tables and closes the report socket; the web ports stay.
  void ReleaseAccessPolicy();

  // Under PolicyLock: the tables (null when none are loaded) and the
  // report socket (null when none is open).
  const AccessPolicy* Current() const { return current_.get(); }
  LogSink* ReportSink() const { return reportSink_.get(); }

  // Without the lock, for quick screening and for the main loop: the
  // switches of the tables last published.
  PolicySwitches Switches() const;
  const WebPortSet& WebPorts() const { return webPorts_; }

 private:
  void Publish(std::unique_ptr<const AccessPolicy> policy, std::unique_ptr<LogSink> sink);

  ReportSinkFactory openReportSink_;
  // One load or release at a time (the thread start and the console may
  // ask at once); never held by the packet path.
  std::mutex loadLock_;
  mutable std::mutex lock_;
  std::unique_ptr<const AccessPolicy> current_;
  std::unique_ptr<LogSink> reportSink_;
  WebPortSet webPorts_;
  std::atomic<uint8_t> urlFilter_{0}, dnsRule_{0}, urlLog_{0};
  std::atomic<uint32_t> urlLogDays_{0};
};

}  // namespace zr::policy
