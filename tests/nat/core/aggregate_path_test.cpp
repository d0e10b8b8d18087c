// Aggregates through the whole packet path with the queue and the sender
// faked: a queue message in, the pool, dispatch and the translation, and
// the frame with its offload header out, compared field by field.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>

#include "nat/core/Dispatch.h"
#include "nat/core/DriverLinkLinux.h"
#include "nat/core/DriverRules.h"
#include "nat/core/PacketPool.h"
#include "nat/translate/Adapters.h"
#include "nat/translate/Checksum.h"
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
#include "runtime/StringTable.h"
#include "tests/nat/core/fake_driver_lab.h"
#include "tests/nat/core/log_capture.h"
#include "tests/nat/core/record_builder.h"

namespace zr::nat {
namespace {

using test::Ip;

using namespace test;  // the fake lab: its MACs and settings

constexpr uint8_t kSyn = 0x02, kAck = 0x10, kPsh = 0x08;
const std::vector<uint8_t> kTimestamps = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};

struct Tcp {
  const char* src = "192.0.2.10";
  const char* dst = "198.18.0.80";
  uint16_t srcPort = 40000, dstPort = 5201;
  uint32_t seq = 1000, ack = 1;
  uint8_t flags = kAck | kPsh;
  std::vector<uint8_t> options = kTimestamps;
  std::vector<uint8_t> payload;
};

// An IPv4 packet with complete checksums (DF set, as TCP sends them).
std::vector<uint8_t> TcpPacket(const Tcp& t) {
  const size_t thl = 20 + t.options.size();
  std::vector<uint8_t> p(20 + thl + t.payload.size(), 0);
  p[0] = 0x45;
  StoreBe16(&p[2], static_cast<uint16_t>(p.size()));
  StoreBe16(&p[4], 0x4242);
  StoreBe16(&p[6], 0x4000);
  p[8] = 64;
  p[9] = 6;
  const uint32_t s = Ip(t.src), d = Ip(t.dst);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  uint8_t* h = &p[20];
  StoreBe16(h, t.srcPort);
  StoreBe16(h + 2, t.dstPort);
  StoreBe32(h + 4, t.seq);
  StoreBe32(h + 8, t.ack);
  h[12] = static_cast<uint8_t>((thl / 4) << 4);
  h[13] = t.flags;
  StoreBe16(h + 14, 65535);
  std::copy(t.options.begin(), t.options.end(), h + 20);
  std::copy(t.payload.begin(), t.payload.end(), h + thl);
  RecomputeChecksums(p.data(), p.size());
  return p;
}

std::vector<uint8_t> Filler(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 13 + 5);
  return out;
}

// The checksum field of a TCP packet when the capture leaves it to the
// sender: the sum of its pseudo header.
std::vector<uint8_t> AsPartial(std::vector<uint8_t> p) {
  uint32_t sum = OnesComplementSum(p.data() + 12, 8) + 6 + static_cast<uint32_t>(p.size() - 20);
  StoreBe16(&p[36], static_cast<uint16_t>(~FoldChecksum(sum)));
  return p;
}

// Whether a frame's TCP checksum is complete and right.
bool TcpChecksumValid(const std::vector<uint8_t>& frame) {
  const uint8_t* ip = frame.data() + 14;
  const size_t total = LoadBe16(ip + 2);
  uint32_t sum = OnesComplementSum(ip + 12, 8) + 6 + static_cast<uint32_t>(total - 20);
  return OnesComplementSum(ip + 20, total - 20, sum) == 0xFFFF && OnesComplementSum(ip, 20) == 0xFFFF;
}

// The lab's settings with line 2 unused.
std::map<std::string, std::string> Settings() {
  auto s = LabSettings();
  s["nIfUsed2"] = "0";
  return s;
}

class AggregatePathTest : public ::testing::Test, public FakeDriverLab {
 protected:
  AggregatePathTest() : FakeDriverLab("32768\t49999") {}
  ~AggregatePathTest() override {
    dispatcher.reset();
    translator.reset();
    link.reset();
  }

  // The engine with aggregates on (or off), its first line over the
  // interface `wan`, brought up with a LAN host's SYN from 40000 already
  // answered when `handshake` (MSS 1460 each way, before any clamp).
  void Start(bool aggregates, const char* wan = "wan1", const char* lineMtu = "0", bool handshake = true) {
    ASSERT_TRUE(UseLabRegistry());
    auto settings = Settings();
    settings["WanAdpterDeviceName"] = wan;
    settings["Mtu1"] = lineMtu;
    WriteIni(settings, "[NatCfg]\nFtpListen=21\nFtpConnect=20\n");

    DriverLinkLinuxParts parts = Parts();
    parts.aggregates = aggregates;
    link = std::make_unique<DriverLinkLinux>(parts);
    ASSERT_TRUE(link->Open());
    ASSERT_EQ(link->LoadConfig(), 0);
    ASSERT_LT(link->BindAdapters(), 0);
    ASSERT_EQ(link->CheckLines(), DriverLink::kLineAddressChanged);
    translator = std::make_unique<NatTranslator>(*link, clock, binding, servers, timeouts, schedule);
    DriverRuleArrays arrays;
    ASSERT_TRUE(translator->BeginRun(arrays));
    LoadDriverRuleTables(*link, arrays);
    dispatcher = std::make_unique<Dispatcher>(*link, *translator, clock);
    pool = std::make_unique<PacketPool>(link->RecordCapacity());
    lineAddress = wan == std::string("wan1") ? "198.51.100.12" : "203.0.113.9";
    lineIfindex = wan == std::string("wan1") ? 3 : 4;
    if (!handshake) return;
    Tcp syn;
    syn.flags = kSyn;
    syn.seq = 999;
    syn.options = {2, 4, 0x05, 0xb4, 1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0};
    Outbound(TcpPacket(syn));
    ASSERT_EQ(sender.sent.size(), 1u);
    port = LoadBe16(sender.sent[0].frame.data() + 34);
    Tcp synAck;
    synAck.src = "198.18.0.80";
    synAck.dst = lineAddress;
    synAck.srcPort = 5201;
    synAck.dstPort = port;
    synAck.flags = kSyn | kAck;
    synAck.seq = 0;
    synAck.ack = 1000;
    synAck.options = {2, 4, 0x05, 0xb4, 1, 1, 8, 10, 0, 0, 0, 2, 0, 0, 0, 1};
    Inbound(TcpPacket(synAck));
    ASSERT_EQ(sender.sent.size(), 2u);
    sender.sent.clear();
  }

  // One queue message through capture, pool, dispatch and send, as the
  // read and handle threads pass it on.
  void Deliver(FakeQueueCapture::Packet packet) {
    queue.Inject(std::move(packet));
    ASSERT_TRUE(link->ReadIntoPool(*pool, 0).ok());
    uint32_t cursor = 0;
    for (int i = pool->TakeFullSlot(cursor); i >= 0; i = pool->TakeFullSlot(cursor)) {
      PacketRecord record = pool->View(i);
      dispatcher->Dispatch(record);
      pool->MarkFree(i);
    }
    link->FlushSends();
  }
  uint16_t TcpQueue() const { return link->RecordCapacity() > kSlotRecordCapacity ? kQueueTcpSessions : kQueueSessions; }
  void Outbound(std::vector<uint8_t> ip, bool partial = false, bool aggregate = false) {
    FakeQueueCapture::Packet p{TcpQueue(), 2, kHost, std::move(ip)};
    p.checksumPartial = partial;
    p.aggregate = aggregate;
    Deliver(std::move(p));
  }
  void Inbound(std::vector<uint8_t> ip, bool partial = false, bool aggregate = false) {
    FakeQueueCapture::Packet p{TcpQueue(), lineIfindex, kRouter1, std::move(ip)};
    p.checksumPartial = partial;
    p.aggregate = aggregate;
    Deliver(std::move(p));
  }
  // A LAN host's data segment (or aggregate) of the handshaken connection.
  Tcp Data(size_t bytes, uint32_t seq = 1000) {
    Tcp t;
    t.seq = seq;
    t.payload = Filler(bytes);
    return t;
  }
  // What the frame must be: the LAN host's packet with the line's address
  // and the translated port as its source.
  void ExpectTranslated(const std::vector<uint8_t>& frame, const std::vector<uint8_t>& original) {
    ASSERT_EQ(frame.size(), original.size() + 14);
    const uint8_t* ip = frame.data() + 14;
    EXPECT_EQ(0, std::memcmp(frame.data(), lineIfindex == 3 ? kRouter1.data() : kRouter2.data(), 6));
    EXPECT_EQ(LoadBe32(ip + 12), ntohl(Ip(lineAddress)));
    EXPECT_EQ(LoadBe16(ip + 20), port);
    EXPECT_EQ(OnesComplementSum(ip, 20), 0xFFFFu) << "IP header checksum";
    // All but addresses, ports and checksums as the host sent them.
    EXPECT_EQ(0, std::memcmp(ip + 20 + 2, original.data() + 22, 14));
    EXPECT_EQ(0, std::memcmp(ip + 20 + 18, original.data() + 38, original.size() - 38));
  }
  uint16_t PseudoSum(const std::vector<uint8_t>& frame) {
    const uint8_t* ip = frame.data() + 14;
    uint32_t sum = OnesComplementSum(ip + 12, 8) + 6 + static_cast<uint32_t>(LoadBe16(ip + 2) - 20);
    return static_cast<uint16_t>(~FoldChecksum(sum));
  }

  SessionTimeouts timeouts;
  ScheduleClock schedule;
  policy::IpMacBinding binding;
  policy::DnatServerTable servers;
  std::unique_ptr<DriverLinkLinux> link;
  std::unique_ptr<NatTranslator> translator;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<PacketPool> pool;
  const char* lineAddress = "198.51.100.12";
  uint32_t lineIfindex = 3;
  uint16_t port = 0;
  test::LogCapture log;
};

TEST_F(AggregatePathTest, QueuesAndRulesForAggregates) {
  Start(true, "wan1", "0", false);
  EXPECT_EQ(queue.boundQueues,
            (std::vector<uint16_t>{kQueueSessions, kQueuePortMaps, kQueueTcpSessions, kQueueTcpPortMaps}));
  EXPECT_EQ(queue.openedWith.aggregateQueues, (std::vector<uint16_t>{kQueueTcpSessions, kQueueTcpPortMaps}));
  EXPECT_EQ(queue.openedWith.copyRange, 65535u);
  EXPECT_EQ(link->RecordCapacity(), kAggregateRecordCapacity);
  EXPECT_GE(link->ReadBatchSize(), queue.openedWith.batchSize * (kRecordIp + 65531));
  bool tcp = false, other = false;
  for (const QueueRule& r : rules.rules) {
    if (r.action != QueueRule::Action::kQueue) continue;
    if (r.protocol == 6) {
      tcp = true;
      EXPECT_TRUE(r.queueNumber == kQueueTcpSessions || r.queueNumber == kQueueTcpPortMaps);
    } else {
      other = true;
      EXPECT_TRUE(r.queueNumber == kQueueSessions || r.queueNumber == kQueuePortMaps);
    }
  }
  EXPECT_TRUE(tcp && other);
}

// The golden aggregate: 45 segments' worth (65160 bytes) from a LAN host
// whose stack left the checksum to the sender. It leaves whole: source
// rewritten, the checksum field the pseudo-header sum of the new header,
// and a header that has the kernel cut 1448-byte segments (MTU 1500 less
// 52 bytes of headers, which the server's MSS of 1460 less the 12 of the
// timestamps allows too) and finish their checksums from byte 34.
TEST_F(AggregatePathTest, PartialAggregateLeavesWholeWithItsHeader) {
  Start(true);
  const std::vector<uint8_t> original = TcpPacket(Data(65160));
  Outbound(AsPartial(original), true, true);
  ASSERT_EQ(sender.sent.size(), 1u);
  const auto& sent = sender.sent[0];
  EXPECT_EQ(sent.ifindex, 3u);
  ExpectTranslated(sent.frame, original);
  EXPECT_EQ(LoadBe16(sent.frame.data() + 14 + 20 + 16), PseudoSum(sent.frame));
  ASSERT_TRUE(sent.offload.has_value());
  const std::array<uint8_t, 10> header{0x01, 0x01, 66, 0, 0xa8, 0x05, 34, 0, 16, 0};
  EXPECT_EQ(sent.vnetHeader, header);
  EXPECT_EQ(link->Aggregates().offloaded, 1u);
  // The session counts the 45 segments with their own headers.
  const NatSession* s = nullptr;
  const SessionTable& tcp = translator->Sessions().Tcp();
  for (uint32_t i = 0; i < tcp.Size(); ++i)
    if (tcp.At(i).state == SESSION_IN_USE) s = &tcp.At(i);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->outBytesCur, 56u /* the SYN */ + 65212u + 44u * 52u);
}

// The same with a complete checksum: it is corrected for the translation
// as ever, and the header asks only for the cut.
TEST_F(AggregatePathTest, CompleteAggregateKeepsItsChecksum) {
  Start(true);
  const std::vector<uint8_t> original = TcpPacket(Data(20000));
  Outbound(original, false, true);
  ASSERT_EQ(sender.sent.size(), 1u);
  const auto& sent = sender.sent[0];
  ExpectTranslated(sent.frame, original);
  EXPECT_TRUE(TcpChecksumValid(sent.frame));
  const std::array<uint8_t, 10> header{0x00, 0x01, 66, 0, 0xa8, 0x05, 0, 0, 0, 0};
  EXPECT_EQ(sent.vnetHeader, header);
}

// A line with an MTU of 1400: the SYN's MSS was clamped to 1360, so the
// server announces at most that, and the aggregate is cut at 1348 bytes
// (1400 less 52): no segment on the wire exceeds 1400.
TEST_F(AggregatePathTest, SegmentsFitASmallerLine) {
  Start(true, "wan2", "1400");
  const std::vector<uint8_t> original = TcpPacket(Data(30000));
  Outbound(AsPartial(original), true, true);
  ASSERT_EQ(sender.sent.size(), 1u);
  const auto& sent = sender.sent[0];
  EXPECT_EQ(sent.ifindex, 4u);
  ExpectTranslated(sent.frame, original);
  ASSERT_TRUE(sent.offload.has_value());
  EXPECT_EQ(sent.offload->segmentSize, 1348u);
  EXPECT_EQ(sent.vnetHeader[4] | sent.vnetHeader[5] << 8, 1348);
}

// A server that announced a smaller MSS than the line carries gets
// segments of its size; the download towards the LAN host is cut at the
// host's own MSS and the LAN's MTU.
TEST_F(AggregatePathTest, SegmentsFollowEachEndsMss) {
  Start(true, "wan1", "0", false);
  Tcp syn;
  syn.flags = kSyn;
  syn.options = {2, 4, 0x05, 0x78, 1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0};  // the host: 1400
  Outbound(TcpPacket(syn));
  port = LoadBe16(sender.sent[0].frame.data() + 34);
  Tcp synAck;
  synAck.src = "198.18.0.80";
  synAck.dst = lineAddress;
  synAck.srcPort = 5201;
  synAck.dstPort = port;
  synAck.flags = kSyn | kAck;
  synAck.ack = 1000;
  synAck.options = {2, 4, 0x04, 0xb0, 1, 1, 8, 10, 0, 0, 0, 2, 0, 0, 0, 1};  // the server: 1200
  Inbound(TcpPacket(synAck));
  sender.sent.clear();

  Outbound(AsPartial(TcpPacket(Data(10000))), true, true);
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].offload->segmentSize, 1188u) << "1200 less the timestamps";

  Tcp down;
  down.src = "198.18.0.80";
  down.dst = lineAddress;
  down.srcPort = 5201;
  down.dstPort = port;
  down.seq = 1;
  down.ack = 1000;
  down.payload = Filler(10000);
  Inbound(AsPartial(TcpPacket(down)), true, true);
  ASSERT_EQ(sender.sent.size(), 2u);
  const auto& toHost = sender.sent[1];
  EXPECT_EQ(toHost.ifindex, 2u);
  EXPECT_EQ(0, std::memcmp(toHost.frame.data(), kHost.data(), 6));
  EXPECT_EQ(LoadBe32(toHost.frame.data() + 14 + 16), ntohl(Ip("192.0.2.10")));
  EXPECT_EQ(LoadBe16(toHost.frame.data() + 14 + 22), 40000);
  EXPECT_EQ(LoadBe16(toHost.frame.data() + 14 + 36), PseudoSum(toHost.frame));
  EXPECT_EQ(toHost.offload->segmentSize, 1388u) << "the host's 1400 less the timestamps";
}

// A PORT command at the start of an aggregate, with more of the stream
// behind it: the command is rewritten, what follows moves with it, the
// pseudo-header sum follows the new length, and the next segment and the
// server's acknowledgments are shifted by the growth.
TEST_F(AggregatePathTest, PortCommandInsideAnAggregate) {
  Start(true, "wan1", "0", false);
  Tcp syn;
  syn.dstPort = 21;
  syn.flags = kSyn;
  syn.options = {2, 4, 0x05, 0xb4};
  Outbound(TcpPacket(syn));
  port = LoadBe16(sender.sent[0].frame.data() + 34);
  sender.sent.clear();

  const std::string command = "PORT 192,0,2,10,4,1\r\n";  // 21 bytes
  Tcp data = Data(0);
  data.dstPort = 21;
  data.options = {};
  data.payload.assign(command.begin(), command.end());
  const std::vector<uint8_t> rest = Filler(4000);
  data.payload.insert(data.payload.end(), rest.begin(), rest.end());
  Outbound(AsPartial(TcpPacket(data)), true, true);
  ASSERT_EQ(sender.sent.size(), 1u);
  const auto& sent = sender.sent[0].frame;
  const uint8_t* payload = sent.data() + 14 + 40;
  const std::string rewritten(reinterpret_cast<const char*>(payload), 40);
  EXPECT_EQ(rewritten.substr(0, 23), "PORT 198,51,100,12,195,");
  ASSERT_NE(rewritten.find("\r\n"), std::string::npos);
  const size_t line = rewritten.find("\r\n") + 2;
  EXPECT_EQ(0, std::memcmp(payload + line, rest.data(), rest.size())) << "what followed the command moved with it";
  const int growth = static_cast<int>(line) - static_cast<int>(command.size());
  EXPECT_EQ(LoadBe16(sent.data() + 14 + 2), 40 + command.size() + rest.size() + growth);
  EXPECT_EQ(LoadBe16(sent.data() + 14 + 36), PseudoSum(sent));
  EXPECT_EQ(OnesComplementSum(sent.data() + 14, 20), 0xFFFFu);
  ASSERT_TRUE(sender.sent[0].offload.has_value());
  EXPECT_EQ(sender.sent[0].offload->segmentSize, 1460u);

  // The next segment of the control connection moves by the growth.
  Tcp next = Data(10, 1000 + static_cast<uint32_t>(data.payload.size()));
  next.dstPort = 21;
  next.options = {};
  Outbound(AsPartial(TcpPacket(next)), true, false);
  ASSERT_EQ(sender.sent.size(), 2u);
  EXPECT_EQ(LoadBe32(sender.sent[1].frame.data() + 14 + 24), 1000 + data.payload.size() + growth);
  EXPECT_TRUE(TcpChecksumValid(sender.sent[1].frame)) << "one segment leaves finished";
}

// A kernel that refuses the header: the engine cuts the aggregate itself,
// every segment whole and finished, logged once.
TEST_F(AggregatePathTest, RefusedHeaderCutsInTheEngine) {
  Start(true);
  sender.offloadFailure = MakeError(EINVAL, "Invalid argument");
  const std::vector<uint8_t> original = TcpPacket(Data(5000));
  Outbound(AsPartial(original), true, true);
  Outbound(AsPartial(TcpPacket(Data(3000, 6000))), true, true);
  ASSERT_EQ(sender.sent.size(), 4u + 3u);
  size_t bytes = 0;
  for (const auto& s : sender.sent) {
    EXPECT_FALSE(s.offload.has_value());
    EXPECT_LE(s.frame.size(), 14u + 1500u);
    EXPECT_TRUE(TcpChecksumValid(s.frame));
    bytes += s.frame.size() - 14 - 52;
  }
  EXPECT_EQ(bytes, 8000u);
  EXPECT_EQ(LoadBe32(sender.sent[3].frame.data() + 14 + 24), 1000u + 3 * 1448u);
  EXPECT_EQ(link->Aggregates().refused, 2u);
  EXPECT_EQ(link->Aggregates().segments, 7u);
  EXPECT_EQ(log.Count("aggregates are cut by the engine"), 1u);
}

// One segment whose checksum the host left to the sender leaves finished,
// in the batch; so does what goes back to this host.
TEST_F(AggregatePathTest, PartialSegmentLeavesFinished) {
  Start(true);
  const std::vector<uint8_t> original = TcpPacket(Data(700));
  Outbound(AsPartial(original), true, false);
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_FALSE(sender.sent[0].offload.has_value());
  ExpectTranslated(sender.sent[0].frame, original);
  EXPECT_TRUE(TcpChecksumValid(sender.sent[0].frame));

  Tcp toGateway = Data(100);
  toGateway.dst = "198.51.100.12";
  Outbound(AsPartial(TcpPacket(toGateway)), true, false);
  ASSERT_EQ(sender.toHost.size(), 1u);
  std::vector<uint8_t> asFrame(14, 0);
  asFrame.insert(asFrame.end(), sender.toHost[0].begin(), sender.toHost[0].end());
  EXPECT_TRUE(TcpChecksumValid(asFrame));
}

// An aggregate longer than the queue copies (65531 bytes) arrives cut: it
// goes on without its tail, FIN and all, for the sender to send again.
TEST_F(AggregatePathTest, TruncatedAggregateGoesOnWithoutItsTail) {
  Start(true);
  Tcp big = Data(65535 - 52);
  big.flags |= 0x01;
  std::vector<uint8_t> whole = AsPartial(TcpPacket(big));
  FakeQueueCapture::Packet p{kQueueTcpSessions, 2, kHost, std::vector<uint8_t>(whole.begin(), whole.begin() + 65531)};
  p.wireLength = 65535;
  p.checksumPartial = true;
  p.aggregate = true;
  Deliver(std::move(p));
  ASSERT_EQ(sender.sent.size(), 1u);
  const auto& sent = sender.sent[0].frame;
  EXPECT_EQ(sent.size(), 14u + 65531u);
  EXPECT_EQ(LoadBe16(sent.data() + 14 + 2), 65531);
  EXPECT_EQ(sent[14 + 33] & 0x01, 0) << "no FIN before the lost bytes";
  EXPECT_EQ(OnesComplementSum(sent.data() + 14, 20), 0xFFFFu);
  EXPECT_EQ(LoadBe16(sent.data() + 14 + 36), PseudoSum(sent));
  EXPECT_EQ(link->Aggregates().trimmed, 1u);
  EXPECT_EQ(link->Losses().tooLong, 0u);
}

// Queue messages that lie: whatever they say, nothing malformed leaves and
// nothing is read past what was received.
TEST_F(AggregatePathTest, LyingMessagesLeaveNothingMalformed) {
  Start(true);
  struct Case {
    const char* what;
    std::function<void(FakeQueueCapture::Packet&)> lie;
    size_t sent;  // frames that may leave
  };
  const auto aggregate = [this] { return AsPartial(TcpPacket(Data(8000))); };
  const Case cases[] = {
      {"total length beyond the packet", [](auto& p) { StoreBe16(&p.payload[2], 9000); }, 0},
      {"total length short of the headers", [](auto& p) { StoreBe16(&p.payload[2], 30); }, 0},
      {"TCP header longer than the packet", [](auto& p) {
         p.payload.resize(20 + 32);
         StoreBe16(&p.payload[2], 52);
         p.payload[32] = 0xF0;
       }, 0},
      {"a fragment marked as an aggregate", [](auto& p) { StoreBe16(&p.payload[6], 0x2000); }, 0},
      {"cut short inside its headers", [](auto& p) {
         p.payload.resize(40);
         p.wireLength = 8052;
       }, 0},
      {"cut short, and no TCP", [](auto& p) {
         p.payload[9] = 17;
         p.payload.resize(4000);
         p.wireLength = 8052;
       }, 0},
      {"UDP marked as an aggregate with its checksum unfinished", [](auto& p) {
         p.payload[9] = 17;
         StoreBe16(&p.payload[24], static_cast<uint16_t>(p.payload.size() - 20));
       }, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sender.sent.clear();
    FakeQueueCapture::Packet p{kQueueTcpSessions, 2, kHost, aggregate()};
    p.checksumPartial = true;
    p.aggregate = true;
    c.lie(p);
    Deliver(std::move(p));
    EXPECT_EQ(sender.sent.size(), c.sent);
    for (const auto& s : sender.sent) {
      const uint8_t* ip = s.frame.data() + 14;
      EXPECT_LE(LoadBe16(ip + 2), s.frame.size() - 14);
      EXPECT_FALSE(s.offload.has_value());
      EXPECT_LE(s.frame.size(), 14u + 1500u) << "a datagram over the MTU leaves in fragments";
    }
  }
  // Put together again, the datagram's checksum (finished before it was
  // cut into fragments) is right.
  std::vector<uint8_t> datagram;
  for (const auto& f : sender.sent) datagram.insert(datagram.end(), f.frame.begin() + 34, f.frame.end());
  ASSERT_EQ(datagram.size(), 8032u);
  const uint8_t* first = sender.sent[0].frame.data() + 14;
  uint32_t sum = OnesComplementSum(first + 12, 8) + 17 + static_cast<uint32_t>(datagram.size());
  EXPECT_EQ(OnesComplementSum(datagram.data(), datagram.size(), sum), 0xFFFFu);
}

// The capture lays records straight into free slots; a full pool loses the
// record as the pool always did, and wakes the handle thread.
TEST_F(AggregatePathTest, ReadsGoStraightIntoThePool) {
  Start(true, "wan1", "0", false);
  const std::vector<uint8_t> packet = TcpPacket(Data(30000));
  for (int i = 0; i < kPoolSlots + 1; ++i) {
    FakeQueueCapture::Packet p{kQueueTcpSessions, 2, kHost, packet};
    p.checksumPartial = p.aggregate = true;
    queue.Inject(std::move(p));
  }
  queue.batchSize = 1000;
  auto read = link->ReadIntoPool(*pool, 0);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, static_cast<size_t>(kPoolSlots) * (kRecordIp + packet.size()));
  EXPECT_EQ(pool->Counters().recordsQueued.load(), static_cast<uint64_t>(kPoolSlots));
  EXPECT_EQ(pool->Counters().poolFull.load(), 1u);
  EXPECT_TRUE(pool->Ready().IsSet());
  PacketRecord first = pool->View(0);
  EXPECT_EQ(first.FrameLength(), 14 + packet.size());
  EXPECT_EQ(first.Offload(), kOffloadChecksumPartial | kOffloadAggregate);
  EXPECT_EQ(0, std::memcmp(first.Ip(), packet.data(), packet.size()));
  EXPECT_EQ(queue.verdicts.size(), static_cast<size_t>(kPoolSlots + 1));
}

// Without aggregates the path is the old one: MTU-sized queues, TCP on the
// ordinary queues, nothing sent with a header.
TEST_F(AggregatePathTest, WithoutAggregatesNothingChanges) {
  Start(false);
  EXPECT_EQ(queue.boundQueues, (std::vector<uint16_t>{kQueueSessions, kQueuePortMaps}));
  EXPECT_TRUE(queue.openedWith.aggregateQueues.empty());
  EXPECT_EQ(link->RecordCapacity(), kSlotRecordCapacity);
  const std::vector<uint8_t> original = TcpPacket(Data(1400));
  Outbound(original);
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_FALSE(sender.sent[0].offload.has_value());
  ExpectTranslated(sender.sent[0].frame, original);
  EXPECT_TRUE(TcpChecksumValid(sender.sent[0].frame));
}

}  // namespace
}  // namespace zr::nat
