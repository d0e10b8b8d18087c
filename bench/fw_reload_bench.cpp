// The firewall's rule reloads and QoS loads.
//
// In process, against a library that only takes the calls: LoadRules of a
// rule file with 500 rules per table (digest, records, schedules, the six
// tables) and LoadQos of 40 rules on four lines.
//
// Against the kernel (root; the benchmark moves itself into a network
// namespace of its own): the Linux packet library applying a reload of 500
// rules per table for the LAN and two lines. "Full" is the first load after
// a start (every chain new, the table replaced), "one table changed" a
// reload in which one table's rules differ (its chain is replaced, the
// others stay), "unchanged" the half-hour reload that finds nothing new.
// Each is one nftables transaction. And LoadQos of 40 rules on four lines
// (veth pairs in the same namespace) through the kernel's traffic control.
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "console/ConsoleFiles.h"
#include "console/FilterRuleFile.h"
#include "console/QosRuleFile.h"
#include "firewall/AdapterBinding.h"
#include "firewall/FilterRules.h"
#include "firewall/PacketLinux.h"
#include "firewall/Qos.h"
#include "firewall/fake_packet.h"
#include "platform/clock/fake_clock.h"
#include "platform/netlink/fake_netlink.h"
#include "platform/registry/Registry.h"
#include "platform/registry/fake_registry.h"

using namespace zr;
using namespace zr::fw;

namespace {

constexpr int kRulesPerTable = 500;

console::FilterRule BenchRule(uint32_t id, uint8_t kind, bool lan, int i) {
  console::FilterRule r;
  r.enabled = 1;
  r.kind = kind;
  r.side = lan ? 1 : 0;
  r.id = id;
  r.action = i % 2;
  // A source range and a port each, as a console's rules look.
  r.sourceFirst = 0xC6120000u + static_cast<uint32_t>(i) * 256;  // 198.18.x.0/24
  r.sourceLast = r.sourceFirst + 255;
  r.destinationLast = 0xFFFFFFFF;
  r.sourcePortLast = 65535;
  r.destinationPortFirst = r.destinationPortLast = static_cast<uint16_t>(1000 + i);
  r.tcpFlags = 63;
  if (kind == kKindIcmp) {
    r.icmpType = static_cast<uint16_t>(i % 19);
    r.icmpCode = 20;
  }
  r.name = "rule " + std::to_string(id);
  return r;
}

std::vector<RuleEntry> Entries(uint8_t kind, bool lan, int variant) {
  std::vector<RuleEntry> out;
  for (int i = 0; i < kRulesPerTable; ++i) out.push_back(EntryOf(BenchRule(1 + i, kind, lan, i)));
  out.back().destinationPortFirst = out.back().destinationPortLast = static_cast<uint16_t>(2 + variant);
  return out;
}

// QoS rules as a console's look: single remote ports, port ranges, line
// ports, a host range, every level, TCP, UDP or any.
std::vector<console::QosRuleRecord> QosRules(int count, int first) {
  const uint16_t ports[] = {80, 443, 25, 110, 143, 53, 22, 3389, 5060, 1194};
  std::vector<console::QosRuleRecord> rules(count);
  for (int k = 0; k < count; ++k) {
    int i = first + k;
    console::QosRuleEntry& e = rules[k].entry;
    e.level = static_cast<uint8_t>(1 + i % 4);
    e.protocol = i % 3 == 0 ? 6 : i % 3 == 1 ? 17 : 0;
    switch (i % 4) {
      case 0: e.remotePortFirst = e.remotePortLast = ports[i % 10]; break;
      case 1: e.remotePortFirst = 6881, e.remotePortLast = 6889; break;
      case 2: e.linePortFirst = 27000, e.linePortLast = 27015; break;
      default: break;
    }
    if (i % 5 == 0) e.remoteFirst = 0xC633640A, e.remoteLast = 0xC6336414;  // 198.51.100.10-20
    rules[k].name = "qos " + std::to_string(i);
  }
  return rules;
}

// A console directory with a rule file of 500 rules per table and 40 QoS rules.
struct ConsoleDir {
  ConsoleDir() {
    char name[] = "/tmp/zr-fw-bench-XXXXXX";
    dir = std::string(mkdtemp(name)) + "/";
    console::FilterRuleFile f;
    f.level = 1;
    uint32_t id = 0;
    for (bool lan : {true, false})
      for (uint8_t kind : {kKindTcp, kKindUdp, kKindIcmp})
        for (int i = 0; i < kRulesPerTable; ++i) f.rules.push_back(BenchRule(++id, kind, lan, i));
    f.baseId = id;
    Write(std::string(console::kFilterFileNames[0]), *console::WriteFilterRuleFile(f));
    Write(std::string(console::kQosSendFileName), *console::WriteQosRuleFile(QosRules(25, 0)));
    Write(std::string(console::kQosReceiveFileName), *console::WriteQosRuleFile(QosRules(15, 25)));
    std::string ini = "[SL]\nSetLevel=1\n[CtrSysinfo]\nLanAdpter=lan0\nLanMac=0x02-0x00-0x00-0x00-0x01-0x01\n";
    const char* macs[] = {"0x02-0x00-0x00-0x00-0x02-0x01", "0x02-0x00-0x00-0x00-0x03-0x01",
                          "0x02-0x00-0x00-0x00-0x04-0x01", "0x02-0x00-0x00-0x00-0x05-0x01"};
    for (int line = 1; line <= 4; ++line) {
      std::string n = line == 1 ? "" : std::to_string(line);
      ini += "WanAdpter" + n + "=wan" + std::to_string(line) + "\nWanMac" + n + "=" + macs[line - 1] + "\n";
      ini += "DownloadBankWidth" + std::to_string(line) + "=10000\n";
      if (line > 1) ini += "nIfUsed" + n + "=1\n";
    }
    ini += "[PRIORITY_LEAVEL]\nLeavel1Scale=1\nLeavel2Scale=2\nLeavel3Scale=4\nLeavel4Scale=8\n";
    Write("ZRCtrl.ini", std::vector<uint8_t>(ini.begin(), ini.end()));
    Write("QosBWAD.ini", std::vector<uint8_t>{});
    std::ofstream(dir + "QosBWAD.ini") << "[PARAMETERS]\nEnableVpnQosService=true\n";
    (void)registry.SetValue(kConsoleKey, "inipath", RegValue::String(dir + "ZRCtrl.ini"));
    SetProcessRegistry(&registry);
  }
  ~ConsoleDir() {
    SetProcessRegistry(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  void Write(const std::string& file, const std::vector<uint8_t>& bytes) {
    std::ofstream(dir + file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
  }
  std::string dir;
  FakeRegistry registry;
};

void BM_LoadRules500PerTable(benchmark::State& state) {
  ConsoleDir console;
  FakePacket packet;
  packet.SetAdapters({{2, {2, 0, 0, 0, 1, 1}, "lan0"}, {3, {2, 0, 0, 0, 2, 1}, "wan1"}, {4, {2, 0, 0, 0, 3, 1}, "wan2"}});
  FakeNetlink netlink;
  FakeClock clock;
  AdapterBinding binding(packet, netlink);
  FilterRules rules(packet, binding, clock, nullptr);
  for (auto _ : state) {
    packet.ClearCalls();
    if (!rules.LoadRules()) state.SkipWithError("LoadRules failed");
  }
}
BENCHMARK(BM_LoadRules500PerTable)->Unit(benchmark::kMillisecond);

void BM_LoadQos40RulesFourLines(benchmark::State& state) {
  ConsoleDir console;
  FakePacket packet;
  Qos qos(packet);
  for (auto _ : state) {
    packet.ClearCalls();
    if (qos.LoadQos({3, 4, 5, 6}) != kQosOk) state.SkipWithError("LoadQos failed");
  }
}
BENCHMARK(BM_LoadQos40RulesFourLines)->Unit(benchmark::kMicrosecond);

// The kernel side runs in a network namespace of its own.
bool OwnNamespace() {
  static const bool ok = [] {
    if (unshare(CLONE_NEWNET) != 0) return false;
    return std::system("ip link set lo up") == 0;
  }();
  return ok;
}

void Reload(Packet& packet, int variant, bool changeAll) {
  RuleUpdate update(packet);
  for (uint32_t adapter : {2u, 3u, 4u}) {
    packet.ClearFwRuleTable(adapter, kClearAllKinds);
    bool lan = adapter == 2;
    for (uint8_t kind : {kKindTcp, kKindUdp, kKindIcmp}) {
      bool changed = changeAll || (lan && kind == kKindTcp);
      auto table = MakeRuleTable(kind, Entries(kind, lan, changed ? variant : 0));
      SetRuleTableAdapter(table, adapter);
      packet.SetFwRuleTable(table);
    }
  }
}

void KernelReload(benchmark::State& state, int mode) {
  if (!OwnNamespace()) {
    state.SkipWithError("needs root (a network namespace of its own)");
    return;
  }
  auto packet = MakeLinuxPacket({});
  if (!packet->FwInitialize(0)) {
    state.SkipWithError("nftables cannot be used");
    return;
  }
  Reload(*packet, 0, true);
  int variant = 0;
  for (auto _ : state) {
    ++variant;
    if (mode == 0) {
      state.PauseTiming();
      packet->FwInitialize(0);  // a start: the next change replaces the table
      state.ResumeTiming();
      Reload(*packet, variant, true);
    } else if (mode == 1) {
      Reload(*packet, variant, false);
    } else {
      Reload(*packet, 0, true);
    }
  }
  packet->FwExitInitialize(0);
  state.counters["entries"] = 6 * kRulesPerTable;
}

// LoadQos of 40 rules on four lines through the Linux packet library: each
// line's HTB tree in both directions (its ifb made at the first load,
// found again after) and its classifiers, replacing the previous load's.
void BM_KernelLoadQos40RulesFourLines(benchmark::State& state) {
  if (!OwnNamespace()) {
    state.SkipWithError("needs root (a network namespace of its own)");
    return;
  }
  static const bool made = [] {
    for (int line = 1; line <= 4; ++line) {
      std::string n = std::to_string(line);
      std::string cmd = "ip link add wan" + n + " type veth peer name peer" + n + " && ip link set wan" + n +
                        " up && ip link set peer" + n + " up";
      if (std::system(cmd.c_str()) != 0) return false;
    }
    return true;
  }();
  if (!made) {
    state.SkipWithError("the four lines cannot be made");
    return;
  }
  std::array<uint32_t, kWanLines> lines{};
  for (int line = 1; line <= 4; ++line) lines[line - 1] = if_nametoindex(("wan" + std::to_string(line)).c_str());
  ConsoleDir console;
  auto packet = MakeLinuxPacket({});
  if (!packet->FwInitialize(0)) {
    state.SkipWithError("nftables cannot be used");
    return;
  }
  Qos qos(*packet);
  if (qos.LoadQos(lines) != kQosOk) {
    state.SkipWithError("LoadQos failed (see the log)");
    return;
  }
  for (auto _ : state)
    if (qos.LoadQos(lines) != kQosOk) state.SkipWithError("LoadQos failed");
  packet->FwExitInitialize(0);
  state.counters["rules"] = 40;
}
BENCHMARK(BM_KernelLoadQos40RulesFourLines)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_KernelFullReload500PerTable(benchmark::State& state) { KernelReload(state, 0); }
void BM_KernelReloadOneTableChanged(benchmark::State& state) { KernelReload(state, 1); }
void BM_KernelReloadUnchanged(benchmark::State& state) { KernelReload(state, 2); }
BENCHMARK(BM_KernelFullReload500PerTable)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_KernelReloadOneTableChanged)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_KernelReloadUnchanged)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
