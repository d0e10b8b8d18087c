// The access policy on the packet path, one core:
//   - FilterRequest on a GET, judged by a group whose 100 URL rules name
//     100 lists of 100 patterns each (10,000 patterns, wildcard patterns
//     among them, so every rule's list is walked twice);
//   - FindAccessGroup with 1,000 address ranges in 10 groups;
//   - the established TCP path with the policy loaded against the same
//     path without it, in the same run: the access check runs only when a
//     session is created, so established segments must not get slower.
//
//   bench/access_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "console/AccessFiles.h"
#include "console/ConsoleFiles.h"
#include "console/ScheduleFile.h"
#include "console/WebFiles.h"
#include "nat/translate/AccessControl.h"
#include "nat/translate/Checksum.h"
#include "nat/translate/NatTranslator.h"
#include "platform/clock/fake_clock.h"

namespace {

using namespace zr;
using namespace zr::nat;

constexpr uint32_t kLan = 0xC0000201;     // 192.0.2.1
constexpr uint32_t kHost = 0xC0000205;    // 192.0.2.5
constexpr uint32_t kServer = 0xC6120050;  // 198.18.0.80
constexpr uint32_t kLine = 0xCB007185;    // 203.0.113.133

// A console directory holding the policy files, removed at the end.
class PolicyDir {
 public:
  PolicyDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zr-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl + "/";
  }
  ~PolicyDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  void Write(std::string_view name, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen((path_ + std::string(name)).c_str(), "wb");
    if (!f) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

 private:
  std::string path_;
};

// 100 lists of 100 patterns: host names, paths and, in every tenth list,
// wildcard domains; group 0 (the LAN host) refuses each list in turn.
void WritePolicy(PolicyDir& dir) {
  std::vector<console::UrlList> lists;
  console::UserGroup staff;
  staff.name = "staff";
  staff.ranges = {{kHost, kHost}};
  staff.urlDefault = 1;
  for (int l = 0; l < 100; ++l) {
    console::UrlList list;
    list.name = "list" + std::to_string(l);
    for (int p = 0; p < 100; ++p) {
      const std::string n = std::to_string(l * 100 + p);
      if (l % 10 == 9) {
        list.patterns.push_back("*.ads" + n + ".example");
      } else if (p % 2 == 0) {
        list.patterns.push_back("www.site" + n + ".example/");
      } else {
        list.patterns.push_back("cdn" + n + ".example.net/static/");
      }
    }
    lists.push_back(std::move(list));
    staff.urlRules.push_back({"list" + std::to_string(l), "always", "", 0});
  }
  console::UserGroup everyone;
  everyone.name = "everyone";
  console::UserDefineFile users;
  users.urlFilter = 1;
  users.urlLog = 0;
  users.groups = {staff, everyone};
  Schedule always;
  always.name = "always";
  always.cells.fill(1);
  dir.Write(console::kUrlListFileName, *console::WriteUrlListFile(lists));
  dir.Write(console::kUserDefineFileName, *console::WriteUserDefineFile(users));
  dir.Write(console::kWebPortFileName, *console::WriteWebPortFile({{"http", "", 80, 1}}));
  dir.Write(console::kScheduleFileName, *console::EncodeScheduleFile(std::vector<Schedule>{always}));
  dir.Write(console::kAccessServiceFileName,
            *console::WriteAccessServiceFile({{"mail", "", {{0, 0xFFFFFFFF, 25, 25, 1, "smtp"}}}}));
}

struct Access {
  FakeClock clock{1000};
  ScheduleClock schedule;
  PolicyDir dir;
  std::unique_ptr<AccessControl> control;
  Access() {
    WritePolicy(dir);
    AccessControlParts parts;
    parts.clock = &clock;
    parts.schedule = &schedule;
    parts.urlLogDirectory = dir.Path();
    control = std::make_unique<AccessControl>(std::move(parts));
    control->LoadAccessPolicy(dir.Path());
  }
};

// A request no rule refuses (every list walked, twice) and one the last
// list refuses by its wildcard.
void BM_FilterUrl(benchmark::State& state) {
  Access a;
  const std::string text = state.range(0) == 0
                               ? "GET /news/today.html HTTP/1.1\r\nHost: www.site123.example.org\r\n"
                                 "User-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n"
                               : "GET /banner.gif HTTP/1.1\r\nHost: img.ads9999.example\r\n"
                                 "User-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";
  const std::vector<uint8_t> payload(text.begin(), text.end());
  PacketInfo info{};
  info.srcIp = kHost;
  info.dstIp = kServer;
  info.srcPort = 40000;
  info.dstPort = 80;
  const UrlVerdict expected = state.range(0) == 0 ? kUrlPass : kUrlReject;
  for (auto _ : state) {
    const UrlVerdict v = a.control->FilterRequest(payload, info);
    if (v != expected) state.SkipWithError("unexpected verdict");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "no rule matches" : "the last rule refuses");
}
BENCHMARK(BM_FilterUrl)->Arg(0)->Arg(1);

// 10 groups of 100 disjoint ranges each, spread over 10.0.0.0/8; the
// addresses asked are drawn from the whole span, so most fall between
// ranges and reach the last group.
void BM_FindAccessGroup(benchmark::State& state) {
  policy::PolicySources src;
  std::mt19937 rng(7);
  for (int g = 0; g < 10; ++g) {
    console::UserGroup group;
    group.name = "g" + std::to_string(g);
    for (int r = 0; r < 100; ++r) {
      const uint32_t first = (10u << 24) + static_cast<uint32_t>((g * 100 + r) * 16000);
      group.ranges.push_back({first, first + 8000});
    }
    std::shuffle(group.ranges.begin(), group.ranges.end(), rng);
    src.users.groups.push_back(std::move(group));
  }
  policy::AccessPolicy policy(src);
  std::vector<uint32_t> addresses(4096);
  std::uniform_int_distribution<uint32_t> pick(10u << 24, (10u << 24) + 1000 * 16000);
  for (uint32_t& a : addresses) a = pick(rng);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(policy.FindAccessGroup(addresses[i]));
    i = (i + 1) & 4095;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindAccessGroup);

// Addresses a frame as the real link does, and drops it.
class NullDriverLink final : public DriverLink {
 public:
  NullDriverLink() {
    lanIp_ = kLan;
    settings_.lineEnabled = {1, 0, 0, 0};
    bindings_.lanAdapter = 2;
    bindings_.lanMtu = 1500;
    bindings_.lineIp[0] = htonl(kLine);
    bindings_.lineAdapter[0] = 10;
    bindings_.lineMtu[0] = 1500;
  }
  bool Open() override { return true; }
  void Close() override {}
  bool Reopen() override { return true; }
  int LoadConfig() override { return 0; }
  int BindAdapters() override { return kUnchanged; }
  int CheckLines() override { return kUnchanged; }
  int SelectLine(int) override { return 0; }
  Result<size_t> ReadBatch(std::span<uint8_t>, int) override { return size_t{0}; }
  bool SendToLine(PacketRecord& record, int line) override {
    record.SetAdapter(bindings_.lineAdapter[line]);
    benchmark::DoNotOptimize(record.Data());
    return true;
  }
  bool SendToLan(PacketRecord& record) override {
    benchmark::DoNotOptimize(record.Data());
    return true;
  }
  bool LoadRuleTable(std::span<const uint8_t>) override { return true; }
  bool SetAdapterAddresses(uint32_t, const std::array<uint32_t, 6>&) override { return true; }
};

// A record holding a TCP segment with 24 payload bytes (long enough for
// the URL filter to look at it) from the host to the server's web port.
std::vector<uint8_t> Segment(uint16_t srcPort, uint8_t flags) {
  const size_t total = 20 + 20 + 24;
  std::vector<uint8_t> r(kSlotRecordCapacity, 0);
  uint8_t* ip = r.data() + kRecordIp;
  ip[0] = 0x45;
  StoreBe16(ip + 2, static_cast<uint16_t>(total));
  ip[8] = 64;
  ip[9] = 6;
  StoreBe32(ip + 12, kHost);
  StoreBe32(ip + 16, kServer);
  uint8_t* t = ip + 20;
  StoreBe16(t, srcPort);
  StoreBe16(t + 2, 80);
  t[12] = 0x50;
  t[13] = flags;
  std::memcpy(t + 20, "HTTP body bytes, no GET.", 24);
  RecomputeChecksums(ip, total);
  r[kRecordEtherType] = 0x08;
  PacketRecord record(r.data(), r.size());
  record.SetFrameLength(static_cast<uint32_t>(total + kEthHeaderSize));
  record.SetAdapter(2);
  record.SetKind(kKindOrdinary);
  return r;
}

PacketInfo InfoOf(const std::vector<uint8_t>& r) {
  PacketInfo info{};
  const uint8_t* ip = r.data() + kRecordIp;
  info.protocolKind = kProtoTcp;
  info.srcIp = LoadBe32(ip + 12);
  info.dstIp = LoadBe32(ip + 16);
  info.srcPort = LoadBe16(ip + 20);
  info.dstPort = LoadBe16(ip + 22);
  info.srcPortNet = htons(info.srcPort);
  info.dstPortNet = htons(info.dstPort);
  return info;
}

// Arg 0: no access policy; 1: the policy above loaded (URL filter on,
// port 80 a web port, the host in a group with 100 URL rules).
void BM_EstablishedTcpOutbound(benchmark::State& state) {
  NullDriverLink driver;
  FakeClock clock{1000};
  SessionTimeouts timeouts;
  ScheduleClock schedule;
  policy::IpMacBinding binding;
  policy::DnatServerTable servers;
  NatTranslator nat{driver, clock, binding, servers, timeouts, schedule};
  std::unique_ptr<Access> access;
  if (state.range(0) == 1) {
    access = std::make_unique<Access>();
    nat.SetAccessControl(access->control.get());
  }
  constexpr int kFlows = 1000;
  std::vector<std::vector<uint8_t>> established;
  for (int f = 0; f < kFlows; ++f) {
    const auto port = static_cast<uint16_t>(20000 + f);
    std::vector<uint8_t> syn = Segment(port, 0x02);
    PacketInfo info = InfoOf(syn);
    PacketRecord record(syn.data(), syn.size());
    if (nat.OutboundTcp(record, info) != kSent) state.SkipWithError("session refused");
    established.push_back(Segment(port, 0x18));
  }
  std::vector<uint8_t> slot(kSlotRecordCapacity);
  size_t next = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& seg = established[next];
    next = next + 1 == established.size() ? 0 : next + 1;
    std::memcpy(slot.data(), seg.data(), kRecordIp + 64);
    PacketInfo info = InfoOf(seg);
    PacketRecord record(slot.data(), slot.size());
    benchmark::DoNotOptimize(nat.OutboundTcp(record, info));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 1 ? "policy loaded" : "no policy");
  if (access) nat.SetAccessControl(nullptr);
}
BENCHMARK(BM_EstablishedTcpOutbound)->Arg(0)->Arg(1);

}  // namespace
