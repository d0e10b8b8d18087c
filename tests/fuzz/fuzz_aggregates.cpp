// The packet path with aggregates, from queue message to frame: the driver
// link over a fake queue and a fake sender, the pool of 64 KB slots,
// dispatch and the translation, with whatever the fuzzer makes of the
// queue's messages (checksum state, aggregate flag, a packet cut short by
// the copy range) and of the sender (refusing the offload header, or
// having none). One engine lives through all inputs.
//
// An input is a run of messages: a cell byte (bits 0-1 the queue: TCP
// sessions, TCP port mappings, sessions, port mappings; bits 2-3 the
// interface: LAN, line 1, line 2 (MTU 1400), unknown; 0x10 the clock moves
// a second, 0x20 a sweep, 0x40 the sender refuses the offload header, 0x80
// the sender has none), a flags byte (0x01 checksum left to the sender,
// 0x02 an aggregate, the rest: bytes the copy range cut off), the packet's
// length (u16 little-endian) and the IPv4 packet.
//
// What must hold whatever the input: no read or write past a buffer (the
// sanitizers watch); every frame sent is an IPv4 frame whose header lengths
// agree with it; a TCP frame leaves either within its interface's MTU or
// whole with an offload header whose segment size, checksum offsets and
// header length describe it; the session counters agree with the key nodes.
#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "nat/core/Dispatch.h"
#include "nat/core/DriverLinkLinux.h"
#include "nat/core/DriverRules.h"
#include "nat/core/PacketPool.h"
#include "nat/translate/Adapters.h"
#include "nat/translate/Aggregate.h"
#include "nat/translate/NatTranslator.h"
#include "platform/arp/fake_arp_probe.h"
#include "platform/clock/fake_clock.h"
#include "platform/iptables/fake_queue_rules.h"
#include "platform/netlink/fake_netlink.h"
#include "platform/queue/fake_queue_capture.h"
#include "platform/registry/Registry.h"
#include "platform/registry/fake_registry.h"
#include "platform/resolv/DnsServers.h"
#include "platform/sender/fake_frame_sender.h"
#include "tests/nat/core/fake_driver_lab.h"

namespace {

using namespace zr;
using namespace zr::nat;

struct World : test::FakeDriverLab {
  SessionTimeouts timeouts;
  ScheduleClock schedule;
  policy::IpMacBinding binding;
  policy::DnatServerTable servers;
  std::unique_ptr<DriverLinkLinux> link;
  std::unique_ptr<NatTranslator> translator;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<PacketPool> pool;
  std::vector<uint8_t> batch;

  // The lab with line 2 at an MTU of 1400, and a clock about to wrap.
  World() : FakeDriverLab("32768\t49999", 0xFFFF0000u) {
    if (!UseLabRegistry()) abort();
    auto settings = test::LabSettings();
    settings["BankWidthAssignType"] = "2";
    for (int n = 1; n <= 4; ++n) {
      settings["DownloadBankWidth" + std::to_string(n)] = "1";
      settings["VpnBandwidth" + std::to_string(n)] = "1";
    }
    settings["Mtu2"] = "1400";
    WriteIni(settings, "[NatCfg]\nFtpListen=21\nFtpConnect=20\n");

    DriverLinkLinuxParts parts = Parts();
    parts.aggregates = true;
    link = std::make_unique<DriverLinkLinux>(parts);
    if (!link->Open() || link->LoadConfig() != 0 || link->BindAdapters() >= 0 || link->CheckLines() == 132) abort();
    translator = std::make_unique<NatTranslator>(*link, clock, binding, servers, timeouts, schedule);
    DriverRuleArrays arrays;
    translator->BeginRun(arrays);
    LoadDriverRuleTables(*link, arrays);
    dispatcher = std::make_unique<Dispatcher>(*link, *translator, clock);
    pool = std::make_unique<PacketPool>(link->RecordCapacity());
    batch.resize(link->ReadBatchSize());
  }
  ~World() {
    dispatcher.reset();
    translator.reset();
    link.reset();
  }
};

size_t MtuOf(uint32_t ifindex) { return ifindex == 4 ? 1400 : 1500; }

void CheckSent(const FakeFrameSender& sender) {
  for (const auto& s : sender.sent) {
    const auto& f = s.frame;
    if (f.size() < 14 + 20 || f.size() > 14 + 65535) abort();
    const uint8_t* ip = f.data() + 14;
    const size_t header = static_cast<size_t>(ip[0] & 0x0F) * 4;
    const size_t total = LoadBe16(ip + 2);
    if ((ip[0] >> 4) != 4 || header < 20 || total < header || total > f.size() - 14) abort();
    const bool tcp = ip[9] == 6 && (LoadBe16(ip + 6) & 0x3FFF) == 0;
    if (!s.offload) {
      if (tcp && total > MtuOf(s.ifindex)) abort();
      continue;
    }
    TcpShape shape;
    if (!ParseTcpShape(ip, f.size() - 14, shape)) abort();
    const FrameOffload& o = *s.offload;
    if (o.segmentSize == 0 || o.segmentSize + shape.Headers() > MtuOf(s.ifindex)) abort();
    if (shape.Payload() <= o.segmentSize) abort();
    if (o.headerLength != shape.Headers()) abort();
    if (o.checksumPartial && (o.checksumStart != shape.ipHeader || o.checksumOffset != 16)) abort();
  }
}

void CheckCounts(const SessionTables& tables) {
  for (const SessionTable* t : {&tables.Tcp(), &tables.Udp(), &tables.Icmp()}) {
    if (static_cast<uint32_t>(t->TotalSessionCount()) != t->Size() - t->FreeNodes()) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  static const uint16_t kQueues[4] = {kQueueTcpSessions, kQueueTcpPortMaps, kQueueSessions, kQueuePortMaps};
  static const uint32_t kInterfaces[4] = {2, 3, 4, 9};
  size_t at = 0;
  while (at + 4 <= size) {
    const uint8_t cell = data[at];
    const uint8_t flags = data[at + 1];
    const size_t length = std::min<size_t>(LoadLe16(data + at + 2), size - at - 4);
    at += 4;
    if (cell & 0x10) world.clock.Advance(1000);
    if (cell & 0x20) world.translator->SweepIdle(world.clock.TickMs());
    world.sender.offloadFailure.reset();
    if (cell & 0x40) world.sender.offloadFailure = MakeError(EINVAL, "refused");
    world.sender.offloads = (cell & 0x80) == 0;

    FakeQueueCapture::Packet p;
    p.queue = kQueues[cell & 3];
    p.inIfindex = kInterfaces[(cell >> 2) & 3];
    p.sourceMac = std::array<uint8_t, 6>{2, 0, 0, 0, 0, static_cast<uint8_t>(0x10 + (cell & 3))};
    p.payload.assign(data + at, data + at + length);
    at += length;
    p.checksumPartial = (flags & 0x01) != 0;
    p.aggregate = (flags & 0x02) != 0;
    if (flags >> 2) p.wireLength = static_cast<uint32_t>(length + (flags >> 2));
    world.queue.Inject(std::move(p));

    auto read = world.link->ReadBatch(world.batch, 0);
    if (!read) abort();
    SplitBatch(*world.pool, std::span<uint8_t>(world.batch.data(), *read));
    uint32_t cursor = 0;
    for (int i = world.pool->TakeFullSlot(cursor); i >= 0; i = world.pool->TakeFullSlot(cursor)) {
      PacketRecord record = world.pool->View(i);
      world.dispatcher->Dispatch(record);
      world.pool->MarkFree(i);
    }
    world.link->FlushSends();
    CheckSent(world.sender);
    world.sender.sent.clear();
    world.sender.toHost.clear();
    // The fake's list of verdicts would otherwise grow for the whole run
    // (hundreds of MB after a few minutes).
    world.queue.verdicts.clear();
  }
  CheckCounts(world.translator->Sessions());
  return 0;
}
