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
// Each is one nftables transaction.
#include <benchmark/benchmark.h>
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
    std::vector<console::QosRuleRecord> send(25), receive(15);
    Write(std::string(console::kQosSendFileName), *console::WriteQosRuleFile(send));
    Write(std::string(console::kQosReceiveFileName), *console::WriteQosRuleFile(receive));
    std::string ini = "[SL]\nSetLevel=1\n[CtrSysinfo]\nLanAdpter=lan0\nLanMac=0x02-0x00-0x00-0x00-0x01-0x01\n";
    const char* macs[] = {"0x02-0x00-0x00-0x00-0x02-0x01", "0x02-0x00-0x00-0x00-0x03-0x01",
                          "0x02-0x00-0x00-0x00-0x04-0x01", "0x02-0x00-0x00-0x00-0x05-0x01"};
    for (int line = 1; line <= 4; ++line) {
      std::string n = line == 1 ? "" : std::to_string(line);
      ini += "WanAdpter" + n + "=wan" + std::to_string(line) + "\nWanMac" + n + "=" + macs[line - 1] + "\n";
      ini += "DownloadBankWidth" + std::to_string(line) + "=10000\n";
      if (line > 1) ini += "nIfUsed" + n + "=1\n";
    }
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

void BM_KernelFullReload500PerTable(benchmark::State& state) { KernelReload(state, 0); }
void BM_KernelReloadOneTableChanged(benchmark::State& state) { KernelReload(state, 1); }
void BM_KernelReloadUnchanged(benchmark::State& state) { KernelReload(state, 2); }
BENCHMARK(BM_KernelFullReload500PerTable)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_KernelReloadOneTableChanged)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_KernelReloadUnchanged)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
