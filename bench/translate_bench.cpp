// The translation path of one packet on one core: session lookup, rewrite
// and checksum update of an established session, into a driver link that
// only addresses the frame (the cost of the queue and the sockets is the
// packet path's, measured by its own bench script). The copy of the frame
// into its slot is included, as the pool does it for every packet.
//
// The same for a 64 KB aggregate (the copy into its slot, the translation,
// and the pseudo-header sum made again as the driver link sends it), and
// what the engine pays when it must finish an aggregate's checksum or cut
// it into segments itself.
//
//   bench/translate_bench --benchmark_filter=Established
//   bench/translate_bench --benchmark_filter=Aggregate
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "base/Bytes.h"
#include "nat/translate/Aggregate.h"
#include "nat/translate/Checksum.h"
#include "nat/translate/NatTranslator.h"
#include "platform/clock/fake_clock.h"

namespace {

using namespace zr;
using namespace zr::nat;

constexpr uint32_t kLan = 0xC0000201;     // 192.0.2.1
constexpr uint32_t kHost = 0xC0000205;    // 192.0.2.5 (+ flow / 50000 for many flows)
constexpr uint32_t kServer = 0xC6120050;  // 198.18.0.80
constexpr uint32_t kLine = 0xCB007185;    // 203.0.113.133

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
    std::memcpy(record.EthDst(), bindings_.gatewayMac[line].data(), 6);
    std::memcpy(record.EthSrc(), bindings_.lineMac[line].data(), 6);
    // What the Linux link does to an aggregate before it hands it over.
    TcpShape shape;
    if (record.ChecksumPartial() && ParseTcpShape(record.Ip(), record.IpLength(), shape))
      SetPartialChecksum(record.Ip(), shape);
    benchmark::DoNotOptimize(record.Data());
    ++sent;
    return true;
  }
  bool SendToLan(PacketRecord& record) override {
    benchmark::DoNotOptimize(record.Data());
    ++sent;
    return true;
  }
  bool LoadRuleTable(std::span<const uint8_t>) override { return true; }
  bool SetAdapterAddresses(uint32_t, const std::array<uint32_t, 6>&) override { return true; }
  uint64_t sent = 0;
};

// A record holding a TCP segment (or UDP datagram) with 24 payload bytes.
std::vector<uint8_t> Record(uint8_t protocol, uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort,
                            uint8_t flags) {
  const size_t transport = protocol == 6 ? 20 : 8;
  const size_t total = 20 + transport + 24;
  std::vector<uint8_t> r(kSlotRecordCapacity, 0);
  uint8_t* ip = r.data() + kRecordIp;
  ip[0] = 0x45;
  StoreBe16(ip + 2, static_cast<uint16_t>(total));
  ip[8] = 64;
  ip[9] = protocol;
  StoreBe32(ip + 12, src);
  StoreBe32(ip + 16, dst);
  uint8_t* t = ip + 20;
  StoreBe16(t, srcPort);
  StoreBe16(t + 2, dstPort);
  if (protocol == 6) {
    t[12] = 0x50;
    t[13] = flags;
  } else {
    StoreBe16(t + 4, static_cast<uint16_t>(transport + 24));
  }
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
  info.protocolKind = ip[9] == 6 ? kProtoTcp : kProtoUdp;
  info.srcIp = LoadBe32(ip + 12);
  info.dstIp = LoadBe32(ip + 16);
  info.srcPort = LoadBe16(ip + 20);
  info.dstPort = LoadBe16(ip + 22);
  info.srcPortNet = htons(info.srcPort);
  info.dstPortNet = htons(info.dstPort);
  return info;
}

struct Engine {
  NullDriverLink driver;
  FakeClock clock{1000};
  SessionTimeouts timeouts;
  ScheduleClock schedule;
  policy::IpMacBinding binding;
  policy::DnatServerTable servers;
  NatTranslator nat{driver, clock, binding, servers, timeouts, schedule};
};

// One prepared packet: only the record's own bytes, so that thousands of
// flows stay as compact as the pool's slots in use would be.
struct Flow {
  std::array<uint8_t, 128> bytes;
  size_t size;
  PacketInfo info;
};

// Opens `flows` TCP sessions and returns one established segment of each,
// outbound or as the server's reply.
std::vector<Flow> OpenFlows(Engine& e, int flows, bool inbound) {
  std::vector<Flow> out;
  for (int f = 0; f < flows; ++f) {
    const uint32_t host = kHost + static_cast<uint32_t>(f / 50000);
    const auto port = static_cast<uint16_t>(10000 + f % 50000);
    std::vector<uint8_t> syn = Record(6, host, port, kServer, 80, 0x02);
    PacketInfo info = InfoOf(syn);
    PacketRecord record(syn.data(), syn.size());
    e.nat.OutboundTcp(record, info);
    const uint16_t translated = static_cast<uint16_t>(LoadBe16(syn.data() + kRecordIp + 20));
    const std::vector<uint8_t> established =
        inbound ? Record(6, kServer, 80, kLine, translated, 0x10) : Record(6, host, port, kServer, 80, 0x10);
    Flow flow;
    flow.size = LoadLe32(established.data());
    std::memcpy(flow.bytes.data(), established.data(), flow.size);
    flow.info = InfoOf(established);
    out.push_back(flow);
  }
  return out;
}

void Established(benchmark::State& state, bool inbound) {
  Engine e;
  const int flows = static_cast<int>(state.range(0));
  std::vector<Flow> prepared = OpenFlows(e, flows, inbound);
  std::vector<uint8_t> slot(kSlotRecordCapacity);
  size_t next = 0;
  for (auto _ : state) {
    const Flow& flow = prepared[next];
    next = next + 1 == prepared.size() ? 0 : next + 1;
    std::memcpy(slot.data(), flow.bytes.data(), flow.size);
    PacketInfo info = flow.info;
    PacketRecord record(slot.data(), slot.size());
    const int result = inbound ? e.nat.InboundTcp(record, info) : e.nat.OutboundTcp(record, info);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["sent"] = static_cast<double>(e.driver.sent);
}

void BM_EstablishedTcpOutbound(benchmark::State& state) { Established(state, false); }
void BM_EstablishedTcpInbound(benchmark::State& state) { Established(state, true); }
BENCHMARK(BM_EstablishedTcpOutbound)->Arg(1)->Arg(1000)->Arg(9000);
BENCHMARK(BM_EstablishedTcpInbound)->Arg(1)->Arg(1000)->Arg(9000);

void BM_EstablishedUdpOutbound(benchmark::State& state) {
  Engine e;
  std::vector<uint8_t> prepared = Record(17, kHost, 5000, kServer, 9999, 0);
  std::vector<uint8_t> slot(kSlotRecordCapacity);
  const size_t bytes = PacketRecord(prepared.data(), kSlotRecordCapacity).TotalLength();
  for (auto _ : state) {
    std::memcpy(slot.data(), prepared.data(), bytes);
    PacketInfo info = InfoOf(prepared);
    PacketRecord record(slot.data(), slot.size());
    benchmark::DoNotOptimize(e.nat.OutboundUdp(record, info));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EstablishedUdpOutbound);

// A new TCP session per SYN: allocation scan, key node, session start.
// The table is emptied (untimed) before its line's range fills.
void BM_SessionCreation(benchmark::State& state) {
  Engine e;
  std::vector<std::vector<uint8_t>> syns;
  for (uint32_t i = 0; i < kTcpSessionsPerLine - 1; ++i) {
    syns.push_back(Record(6, kHost + i / 1000, static_cast<uint16_t>(20000 + i % 1000), kServer, 80, 0x02));
  }
  std::vector<uint8_t> slot(kSlotRecordCapacity);
  size_t next = 0;
  for (auto _ : state) {
    if (next == syns.size()) {
      state.PauseTiming();
      e.nat.Sessions().ResetTcpSessions();
      next = 0;
      state.ResumeTiming();
    }
    const std::vector<uint8_t>& syn = syns[next++];
    std::memcpy(slot.data(), syn.data(), LoadLe32(syn.data()));
    PacketInfo info = InfoOf(syn);
    PacketRecord record(slot.data(), slot.size());
    benchmark::DoNotOptimize(e.nat.OutboundTcp(record, info));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionCreation);

// A 64 KB aggregate of an established session: 45 segments' worth with
// timestamps, its checksum left to the sender as a LAN host's stack sends it.
std::vector<uint8_t> Aggregate(uint32_t src, uint16_t srcPort, size_t payload) {
  const size_t total = 20 + 32 + payload;
  std::vector<uint8_t> r(kAggregateRecordCapacity, 0);
  uint8_t* ip = r.data() + kRecordIp;
  ip[0] = 0x45;
  StoreBe16(ip + 2, static_cast<uint16_t>(total));
  StoreBe16(ip + 6, 0x4000);
  ip[8] = 64;
  ip[9] = 6;
  StoreBe32(ip + 12, src);
  StoreBe32(ip + 16, kServer);
  uint8_t* t = ip + 20;
  StoreBe16(t, srcPort);
  StoreBe16(t + 2, 80);
  t[12] = 0x80;
  t[13] = 0x10;
  const uint8_t ts[12] = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  std::memcpy(t + 20, ts, sizeof ts);
  for (size_t i = 0; i < payload; ++i) t[32 + i] = static_cast<uint8_t>(i * 13);
  RecomputeChecksums(ip, total);
  TcpShape shape{20, 32, total};
  SetPartialChecksum(ip, shape);
  r[kRecordEtherType] = 0x08;
  PacketRecord record(r.data(), r.size());
  record.SetFrameLength(static_cast<uint32_t>(total + kEthHeaderSize));
  record.SetAdapter(2);
  record.SetKind(kKindOrdinary);
  record.SetOffload(kOffloadChecksumPartial | kOffloadAggregate);
  return r;
}

void BM_AggregateOutbound(benchmark::State& state) {
  Engine e;
  std::vector<uint8_t> syn = Record(6, kHost, 40000, kServer, 80, 0x02);
  PacketInfo synInfo = InfoOf(syn);
  PacketRecord synRecord(syn.data(), syn.size());
  e.nat.OutboundTcp(synRecord, synInfo);
  const std::vector<uint8_t> prepared = Aggregate(kHost, 40000, 65160);
  const size_t bytes = LoadLe32(prepared.data());
  std::vector<uint8_t> slot(kAggregateRecordCapacity);
  for (auto _ : state) {
    std::memcpy(slot.data(), prepared.data(), bytes);
    PacketInfo info = InfoOf(prepared);
    PacketRecord record(slot.data(), slot.size());
    benchmark::DoNotOptimize(e.nat.OutboundTcp(record, info));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (bytes - kRecordIp)));
}
BENCHMARK(BM_AggregateOutbound);

// The software checksum over an aggregate: what finishing one costs when it
// goes back to this host, or when the sender refuses the offload header.
void BM_AggregateFinishChecksum(benchmark::State& state) {
  std::vector<uint8_t> r = Aggregate(kHost, 40000, 65160);
  for (auto _ : state) {
    benchmark::DoNotOptimize(FinishChecksum(r.data() + kRecordIp, 65212));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 65212));
}
BENCHMARK(BM_AggregateFinishChecksum);

// The engine cutting the aggregate into 45 finished segments itself.
void BM_AggregateCut(benchmark::State& state) {
  const std::vector<uint8_t> r = Aggregate(kHost, 40000, 65160);
  std::vector<uint8_t> scratch(2048);
  size_t segments = 0;
  for (auto _ : state) {
    segments += CutAggregate(std::span<const uint8_t>(r.data() + kRecordEthDst, 14 + 65212), 1448, scratch,
                             [](std::span<const uint8_t> s) {
                               benchmark::DoNotOptimize(s.data());
                               return true;
                             });
  }
  state.SetItemsProcessed(static_cast<int64_t>(segments));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 65212));
}
BENCHMARK(BM_AggregateCut);

}  // namespace
