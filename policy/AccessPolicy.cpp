/*
 * Turns the console's policy files into the tables the packet path consults, and publishes them.
 * ReadPolicyFiles reads the files in a fixed order into PolicySources, creating missing ones and
 * upgrading a version-1 user file. The AccessPolicy constructor keeps only enabled groups and
 * resolves rules by name to indices. LoadAccessPolicy opens the report sink first; only if that
 * succeeds does it read, build and hand both to Publish, which swaps them in under lock_ and
 * mirrors the switches into atomics.
 */
#include "policy/AccessPolicy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "console/ConsoleFiles.h"
#include "platform/registry/FileIo.h"
#include "policy/PolicyFiles.h"
#include "runtime/ConsoleKeys.h"
#include "runtime/IniFile.h"
#include "runtime/Logging.h"

namespace zr::policy {

namespace {

// Far above what any console writes (a URL list of 10,000 long patterns is
// a few hundred kilobytes).
constexpr size_t kPolicyFileLimit = 64u << 20;
// Service names longer than this are cut to their first 199 characters; shorter ones are kept
// whole.
constexpr size_t kServiceNameLimit = 199;

// Linear search by equality that returns the first match or -1. Of two lists or sets with the same
// name, only the first can ever be a rule target.
template <class Named>
int FirstNamed(const std::vector<Named>& items, const std::string& name) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Starts and ends are sorted separately and then interleaved into the flat list that Holds
// searches. For ranges [30,40] and [10,20], given in either order, the result is 10, 20, 30, 40.
std::vector<uint32_t> Boundaries(const std::vector<console::AddressRange>& ranges) {
  std::vector<uint32_t> starts, ends;
  starts.reserve(ranges.size());
  ends.reserve(ranges.size());
  for (const auto& r : ranges) {
    starts.push_back(r.first);
    ends.push_back(r.last);
  }
  std::sort(starts.begin(), starts.end());
  std::sort(ends.begin(), ends.end());
  std::vector<uint32_t> b;
  b.reserve(2 * ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    b.push_back(starts[i]);
    b.push_back(ends[i]);
  }
  return b;
}

std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The file's bytes; a missing file is first created with `initial` (when
// the console writes one at the same moment, the console's file wins).
// An empty result for a file that cannot be created or read.
std::string ReadOrCreate(const std::string& path, std::span<const uint8_t> initial) {
  struct stat st {};
  // Only a missing file is created; any other stat failure falls through to the read, which then
  // logs the error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    Status created = WriteFileAtomically(
        path, std::string_view(reinterpret_cast<const char*>(initial.data()), initial.size()), 0644, true);
    if (!created && created.error().code != EEXIST) {
      ZR_LOG(1, "%s: %s", path.c_str(), created.error().text.c_str());
      return {};
    }
  }
  auto bytes = ReadFileLimited(path, kPolicyFileLimit);
  if (!bytes) {
    ZR_LOG(1, "%s", bytes.error().text.c_str());
    return {};
  }
  return std::move(*bytes);
}

void LogDamage(const std::string& damage) {
  if (!damage.empty()) ZR_LOG(1, "%s (the records before it are used)", damage.c_str());
}

}  // namespace

bool AccessGroup::Holds(uint32_t a) const {
  const size_t m = boundaries.size();
  if (m == 0) return false;
  const uint32_t* b = boundaries.data();
  // Addresses outside the outermost boundaries are rejected and the two outer boundaries are
  // matched directly, so the loop below can keep b[lo] < a < b[hi].
  if (a < b[0] || a > b[m - 1]) return false;
  if (a == b[0] || a == b[m - 1]) return true;
  size_t lo = 0, hi = m - 1;
  // The loop narrows until lo and hi are adjacent, and a hit on any boundary counts as held. With
  // 10, 20, 30, 40 and a = 25, mid 1 gives lo 1 and mid 2 gives hi 2; lo is odd, an end index, so
  // 25 is not held. With a = 15 the loop ends with lo 0, and 15 is held.
  while (lo + 1 < hi) {
    const size_t mid = (lo + hi) / 2;
    if (b[mid] == a) return true;
    if (b[mid] < a) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // After a range start and before the next boundary.
  return lo % 2 == 0;
}

AccessPolicy::AccessPolicy(const PolicySources& sources) : schedules_(sources.schedules) {
  switches_.urlFilter = sources.users.urlFilter;
  switches_.dnsRule = sources.users.dnsRule;
  switches_.urlLog = sources.users.urlLog;
  switches_.urlLogDays = sources.users.urlLogDays;

  serviceSets_.reserve(sources.serviceSets.size());
  for (const auto& set : sources.serviceSets) {
    std::vector<AccessService> services;
    services.reserve(set.services.size());
    for (const auto& s : set.services) {
      services.push_back({s.addressFirst, s.addressLast, s.portFirst, s.portLast, s.protocol,
                          s.name.substr(0, kServiceNameLimit)});
    }
    serviceSets_.push_back(std::move(services));
    serviceSetNames_.push_back(set.name);
  }

  std::vector<std::string> listNames;
  urlLists_.resize(sources.urlLists.size());
  for (size_t i = 0; i < sources.urlLists.size(); ++i) {
    for (const std::string& pattern : sources.urlLists[i].patterns) {
      if (pattern.size() >= 2 && pattern[0] == '*' && pattern[1] == '.') urlWildcard_ = true;
      urlLists_[i].AddUrlPattern(pattern);
    }
    // Each tree is sealed once all its patterns are in. listNames stays parallel to urlLists_, so
    // a URL rule's resolved target indexes urlLists_ directly.
    urlLists_[i].Seal();
    listNames.push_back(sources.urlLists[i].name);
  }

  for (const auto& g : sources.users.groups) {
    // Only groups whose enabled field is exactly 1 are kept, and group indices count kept groups
    // only.
    if (g.enabled != 1) continue;
    AccessGroup group;
    group.urlDefault = g.urlDefault;
    group.serviceDefault = g.serviceDefault;
    group.boundaries = Boundaries(g.ranges);
    for (const auto& rule : g.urlRules) {
      const int target = FirstNamed(listNames, rule.list);
      if (target < 0) continue;
      group.urlRules.push_back({static_cast<uint32_t>(target), rule.allow, schedules_.IndexOf(rule.schedule)});
    }
    for (const auto& rule : g.serviceRules) {
      const int target = FirstNamed(serviceSetNames_, rule.set);
      if (target < 0) continue;
      group.serviceRules.push_back({static_cast<uint32_t>(target), rule.allow, schedules_.IndexOf(rule.schedule)});
    }
    groups_.push_back(std::move(group));
  }
}

size_t AccessPolicy::FindAccessGroup(uint32_t address) const {
  const size_t n = groups_.size();
  if (n <= 1) return 0;
  // The last group is never tested, because it also takes every address that no earlier group
  // holds.
  for (size_t i = 0; i + 1 < n; ++i) {
    if (groups_[i].Holds(address)) return i;
  }
  return n - 1;
}

bool AccessPolicy::AllowsSession(uint32_t source, uint8_t protocolCode, uint32_t destination, uint16_t port,
                                 WeekSlot slot) const {
  if (groups_.empty()) return true;
  const AccessGroup& group = groups_[FindAccessGroup(source)];
  for (const AccessRuleRef& rule : group.serviceRules) {
    if (!schedules_.IsActive(rule.schedule, slot)) continue;
    // rule.target was resolved against serviceSetNames_, which is filled in step with
    // serviceSets_, so it is a valid index here.
    for (const AccessService& service : serviceSets_[rule.target]) {
      if (service.Matches(protocolCode, destination, port)) return rule.allow != 0;
    }
  }
  return group.serviceDefault != 0;
}

void WebPortSet::Add(uint32_t port) {
  if (port > 0xFFFF) return;
  // The 1024 words of 64 bits cover ports 0 to 65535; port 443 sets bit 59 of word 6. The relaxed
  // fetch_or lets Contains read the same word concurrently.
  words_[port >> 6].fetch_or(uint64_t{1} << (port & 63), std::memory_order_relaxed);
}

Result<std::unique_ptr<LogSink>> OpenLocalReportSink(uint16_t port) { return OpenUdpLogSink("127.0.0.1", port); }

PolicySources ReadPolicyFiles(const std::string& consoleDir, WebPortSet& ports, bool* upgraded) {
  PolicySources sources;
  // Without the console directory (or a readable user file) every switch is 0.
  sources.users.urlFilter = sources.users.dnsRule = sources.users.urlLog = 0;
  sources.users.urlLogDays = 0;
  if (upgraded) *upgraded = false;
  // With no directory the sources stay empty, and `ports` is left as it was.
  if (consoleDir.empty()) return sources;
  // Names are joined by plain concatenation, so any separator must already be part of consoleDir
  // or the name.
  const auto path = [&](std::string_view name) { return consoleDir + std::string(name); };
  const std::vector<uint8_t> emptyDat = EmptyDatFile();

  // The web ports first, then the URL lists, the service sets, the
  // schedules and the user groups, as the console expects them read.
  {
    const std::string bytes = ReadOrCreate(path(console::kWebPortFileName), emptyDat);
    WebPortRead read = ReadWebPortFile(AsBytes(bytes));
    LogDamage(read.damage);
    for (const auto& p : read.ports) {
      // Ports are only ever added, never removed. A port later disabled in the file stays examined
      // for the life of the store.
      if (p.enabled == 1) ports.Add(p.port);
    }
  }
  {
    const std::string bytes = ReadOrCreate(path(console::kUrlListFileName), emptyDat);
    UrlListRead read = ReadUrlListFile(AsBytes(bytes));
    LogDamage(read.damage);
    sources.urlLists = std::move(read.lists);
  }
  {
    const std::string bytes = ReadOrCreate(path(console::kAccessServiceFileName), emptyDat);
    ServiceSetRead read = ReadServiceSetFile(AsBytes(bytes));
    LogDamage(read.damage);
    sources.serviceSets = std::move(read.sets);
  }
  LoadSchedulesFrom(path(console::kScheduleFileName), WholeDayText(), sources.schedules);
  {
    const std::string file = path(console::kUserDefineFileName);
    const std::string bytes = ReadOrCreate(file, DefaultUserDefineFile());
    UserDefineRead read = ReadUserDefineFile(AsBytes(bytes));
    LogDamage(read.damage);
    // A damaged or unrecognized file is never rewritten; only a version-1 file that was read in
    // full is upgraded.
    if (read.known && read.file.version == 1 && read.damage.empty()) {
      // An older console's file: rewritten in the current version so that
      // the console reads back the switches the NAT assumed.
      struct stat st {};
      const mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
      const std::vector<uint8_t> v2 = UpgradeUserDefineFile(AsBytes(bytes), read);
      Status written = WriteFileAtomically(file, std::string_view(reinterpret_cast<const char*>(v2.data()), v2.size()), mode);
      if (written) {
        if (upgraded) *upgraded = true;
      } else {
        ZR_LOG(1, "%s: %s", file.c_str(), written.error().text.c_str());
      }
    }
    // The policy is built from the file as it was read; the upgraded bytes matter only to the
    // console's next read.
    sources.users = std::move(read.file);
  }
  return sources;
}

// The factory is called once per load with the port from the ini file. Any callable that returns a
// sink can replace the loopback UDP default.
PolicyStore::PolicyStore(ReportSinkFactory openReportSink) : openReportSink_(std::move(openReportSink)) {}

PolicyStore::~PolicyStore() = default;

PolicyLoadResult PolicyStore::LoadAccessPolicy(const std::string& consoleDir) {
  // Held for the whole load, so a concurrent release or load waits and Publish calls never
  // interleave.
  std::lock_guard<std::mutex> loading(loadLock_);
  PolicyLoadResult result;
  IniFile settings;
  if (!consoleDir.empty()) {
    settings.SetPath(consoleDir + ini::kConsoleIniFile);
    settings.Load();
  }
  // Any value outside 1..65535 fails with EINVAL without calling the factory.
  const int64_t port = ini::ReadNumber(settings, ini::kNatPortForUdpConnect);
  Result<std::unique_ptr<LogSink>> sink =
      port > 0 && port <= 0xFFFF ? openReportSink_(static_cast<uint16_t>(port))
                                 : Result<std::unique_ptr<LogSink>>(MakeError(EINVAL, "no such port"));
  if (!sink) {
    ZR_LOG(1, "report socket to 127.0.0.1:%lld: %s", static_cast<long long>(port), sink.error().text.c_str());
    // A failed sink also drops the previous tables and zeroes the switches, just as a release
    // would.
    Publish(nullptr, nullptr);
    return result;
  }
  result.reportPort = static_cast<uint16_t>(port);
  PolicySources sources = ReadPolicyFiles(consoleDir, webPorts_, &result.upgradedUserFile);
  auto policy = std::make_unique<const AccessPolicy>(sources);
  result.loaded = true;
  result.groups = policy->GroupCount();
  Publish(std::move(policy), std::move(*sink));
  return result;
}

void PolicyStore::ReleaseAccessPolicy() {
  // Uses the same loadLock_ as a load, so a release cannot fall in the middle of one; webPorts_ is
  // left untouched.
  std::lock_guard<std::mutex> loading(loadLock_);
  Publish(nullptr, nullptr);
}

void PolicyStore::Publish(std::unique_ptr<const AccessPolicy> policy, std::unique_ptr<LogSink> sink) {
  // The switches are copied before the lock, so the critical section holds only swaps and stores.
  // With no policy they are all 0.
  const PolicySwitches switches = policy ? policy->Switches() : PolicySwitches{};
  {
    std::lock_guard<std::mutex> guard(lock_);
    current_.swap(policy);
    reportSink_.swap(sink);
    urlFilter_.store(switches.urlFilter, std::memory_order_relaxed);
    dnsRule_.store(switches.dnsRule, std::memory_order_relaxed);
    urlLog_.store(switches.urlLog, std::memory_order_relaxed);
    urlLogDays_.store(switches.urlLogDays, std::memory_order_relaxed);
  }
  // The tables that were replaced are freed here, outside the lock.
}

PolicySwitches PolicyStore::Switches() const {
  PolicySwitches s;
  s.urlFilter = urlFilter_.load(std::memory_order_relaxed);
  s.dnsRule = dnsRule_.load(std::memory_order_relaxed);
  s.urlLog = urlLog_.load(std::memory_order_relaxed);
  s.urlLogDays = urlLogDays_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace zr::policy
