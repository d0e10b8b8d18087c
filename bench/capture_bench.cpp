// The engine's own cost on the capture path: queue messages laid into the
// read batch as packet records, split into the pool, taken by the handle
// thread and dispatched to handlers that do nothing. The queue is a replay
// of prepared packets (no kernel, no allocation), so the figures are the
// engine's alone; bench/capture_bench.sh measures the real queue.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/Bytes.h"
#include "nat/core/Dispatch.h"
#include "nat/core/DriverLinkLinux.h"
#include "nat/core/DriverRules.h"
#include "nat/core/NatStrings.h"
#include "nat/core/PacketPool.h"
#include "nat/translate/Adapters.h"
#include "platform/arp/fake_arp_probe.h"
#include "platform/clock/fake_clock.h"
#include "platform/iptables/fake_queue_rules.h"
#include "platform/netlink/fake_netlink.h"
#include "platform/registry/Registry.h"
#include "platform/registry/fake_registry.h"
#include "platform/resolv/DnsServers.h"
#include "platform/sender/fake_frame_sender.h"

namespace zr::nat {
namespace {

class NullHandlers final : public PacketHandlers {
 public:
  bool BeginRun(DriverRuleArrays&) override { return true; }
  void EndRun() override {}
  void ReloadRules(DriverRuleArrays&) override {}
  int OutboundIcmp(PacketRecord&, PacketInfo&) override { return 0; }
  int OutboundTcp(PacketRecord&, PacketInfo&) override { return 0; }
  int OutboundUdp(PacketRecord&, PacketInfo& i) override {
    benchmark::DoNotOptimize(i.dstPort);
    return 0;
  }
  int DnatReplyTcp(PacketRecord&, PacketInfo&) override { return 0; }
  int DnatReplyUdp(PacketRecord&, PacketInfo&) override { return 0; }
  int InboundIcmp(PacketRecord&, PacketInfo&) override { return 0; }
  int InboundTcp(PacketRecord&, PacketInfo&) override { return 0; }
  int InboundUdp(PacketRecord&, PacketInfo&) override { return 0; }
  int DnatInboundTcp(PacketRecord&, PacketInfo&) override { return 0; }
  int DnatInboundUdp(PacketRecord&, PacketInfo&) override { return 0; }
  void SweepIdle(uint32_t) override {}
  void FlushLineSessions(int) override {}
};

// Hands the same prepared packets to the sink on every receive, as many as
// a real receive takes at most.
class ReplayCapture final : public QueueCapture {
 public:
  explicit ReplayCapture(size_t payload) {
    packet_.assign(payload, 0);
    packet_[0] = 0x45;
    StoreBe16(packet_.data() + 2, static_cast<uint16_t>(payload));
    packet_[8] = 64;
    packet_[9] = 17;
    StoreBe32(packet_.data() + 12, 0xC000020A);  // 192.0.2.10
    StoreBe32(packet_.data() + 16, 0xC612000A);  // 198.18.0.10
    StoreBe16(packet_.data() + 20, 40000);
    StoreBe16(packet_.data() + 22, 9);
    StoreBe16(packet_.data() + 24, static_cast<uint16_t>(payload - 20));
  }
  Status Open(std::span<const uint16_t>, const QueueOptions& options) override {
    batch_ = options.batchSize;
    return {};
  }
  void Close() override {}
  bool IsOpen() const override { return true; }
  int Fd() const override { return -1; }
  Result<int> Receive(CaptureSink& sink, int) override {
    CapturedPacket p;
    p.queue = kQueueSessions;
    p.inIfindex = 2;
    p.hwProtocol = 0x0800;
    p.hasSourceMac = true;
    p.sourceMac = {2, 0, 0, 0, 0, 0x10};
    p.payload = packet_;
    p.wireLength = static_cast<uint32_t>(packet_.size());
    for (uint32_t i = 0; i < batch_; ++i) {
      p.packetId = ++id_;
      benchmark::DoNotOptimize(sink.OnPacket(p));
    }
    return static_cast<int>(batch_);
  }
  CaptureCounters Counters() const override { return {}; }
  Result<QueueKernelStats> KernelStats(uint16_t) const override { return MakeError(ENOENT, "replay"); }

 private:
  std::vector<uint8_t> packet_;
  uint32_t batch_ = 32;
  uint32_t id_ = 0;
};

// A driver link bound to a LAN and one line over fakes, as the engine runs
// it between a capture and the handlers.
struct Engine {
  explicit Engine(size_t payload) : capture(payload) {
    dir = std::filesystem::temp_directory_path() / ("zr-capture-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "proc/net/ipv4");
    std::ofstream(dir / "proc/net/ipv4/ip_local_port_range") << "32768 49999\n";
    std::ofstream ini(dir / "ZRCtrl.ini");
    ini << "[CtrSysinfo]\nLanAdpterDeviceName=lan0\nWanAdpterDeviceName=wan1\nLanIP=3221225985\n"
           "LanIPmask=4294967040\n";
    for (int n = 1; n <= 4; ++n) ini << "DownloadBankWidth" << n << "=0\nVpnBandwidth" << n << "=0\nMtu" << n << "=0\n";
    ini.close();
    SetProcessRegistry(&registry);
    (void)registry.SetValue(kConsoleKey, "inipath", RegValue::String((dir / "ZRCtrl.ini").string()));

    netlink.interfaces = {FakeNetlink::Ethernet(2, "lan0", {2, 0, 0, 0, 0, 1}, {{"192.0.2.1", 24}}),
                          FakeNetlink::Ethernet(3, "wan1", {2, 0, 0, 0, 1, 1}, {{"198.51.100.2", 24}}, "198.51.100.1")};
    netlink.neighbours[{3, htonl(0xC6336401)}] = {2, 0, 0, 0, 1, 0xfe};
    dns.fallback = {htonl(0xC6336435)};
    DriverLinkLinuxParts parts;
    parts.netlink = &netlink;
    parts.queue = &capture;
    parts.sender = &sender;
    parts.rules = &rules;
    parts.dns = &dns;
    parts.arp = &arp;
    parts.lineAddresses = &lines;
    parts.clock = &clock;
    parts.procSys = (dir / "proc").string();
    link = std::make_unique<DriverLinkLinux>(parts);
    ok = link->Open() && link->LoadConfig() == 0 && link->BindAdapters() < 0 && link->CheckLines() != kStrNoWanAdapter;
    DriverRuleArrays arrays;
    LoadDriverRuleTables(*link, arrays);
    dispatcher = std::make_unique<Dispatcher>(*link, handlers, clock);
  }
  ~Engine() {
    link.reset();
    SetProcessRegistry(nullptr);
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  FakeRegistry registry;
  FakeNetlink netlink;
  ReplayCapture capture;
  FakeFrameSender sender;
  FakeQueueRules rules;
  FakeDnsServers dns;
  FakeArpProbe arp;
  LineAddressTable lines;
  FakeClock clock{1000};
  NullHandlers handlers;
  std::unique_ptr<DriverLinkLinux> link;
  std::unique_ptr<Dispatcher> dispatcher;
  bool ok = false;
};

// Queue to records, records to slots, slots through dispatch: the whole
// capture path of one read at a time, as the two threads share it.
void BM_CapturePath(benchmark::State& state) {
  Engine engine(static_cast<size_t>(state.range(0)));
  if (!engine.ok) {
    state.SkipWithError("engine did not bind");
    return;
  }
  PacketPool pool;
  std::vector<uint8_t> batch(kReadBatchSize);
  uint32_t cursor = 0;
  int64_t packets = 0;
  for (auto _ : state) {
    Result<size_t> read = engine.link->ReadBatch(batch, 0);
    SplitBatch(pool, std::span<uint8_t>(batch.data(), *read));
    for (int index = pool.TakeFullSlot(cursor); index >= 0; index = pool.TakeFullSlot(cursor)) {
      PacketRecord record = pool.View(index);
      engine.dispatcher->Dispatch(record);
      pool.MarkFree(index);
      ++packets;
    }
  }
  state.SetItemsProcessed(packets);
  state.SetBytesProcessed(packets * state.range(0));
}
BENCHMARK(BM_CapturePath)->Arg(64)->Arg(576)->Arg(1500);

// The read side alone: the sink laying queue messages into the batch.
void BM_ReadBatch(benchmark::State& state) {
  Engine engine(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> batch(kReadBatchSize);
  int64_t packets = 0;
  for (auto _ : state) {
    Result<size_t> read = engine.link->ReadBatch(batch, 0);
    benchmark::DoNotOptimize(*read);
    packets += 32;
  }
  state.SetItemsProcessed(packets);
}
BENCHMARK(BM_ReadBatch)->Arg(64)->Arg(1500);

// Dispatch alone over one record.
void BM_Dispatch(benchmark::State& state) {
  Engine engine(64);
  std::vector<uint8_t> batch(kReadBatchSize);
  Result<size_t> read = engine.link->ReadBatch(batch, 0);
  std::vector<uint8_t> slot(kSlotRecordCapacity);
  std::memcpy(slot.data(), batch.data(), LoadLe32(batch.data()));
  for (auto _ : state) {
    PacketRecord record(slot.data(), slot.size());
    benchmark::DoNotOptimize(engine.dispatcher->Dispatch(record));
  }
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(*read);
}
BENCHMARK(BM_Dispatch);

}  // namespace
}  // namespace zr::nat
