// Inbound translation and port mapping: golden frames through the fake
// driver link.
#include <atomic>
#include <thread>

#include "base/Bytes.h"
#include "console/ConsoleFiles.h"
#include "console/NaptRuleFile.h"
#include "nat/core/NatStrings.h"
#include "platform/log/fake_log_sink.h"
#include "platform/notify/Notify.h"
#include "runtime/Logging.h"
#include "translator_fixture.h"

namespace zr::nat::test {
namespace {

constexpr uint8_t kSyn = 0x02, kAck = 0x10;

class InboundTest : public TranslatorFixture {
 protected:
  // host:40000 -> server:80 through line 0 port 50001.
  void OpenTcp() {
    FrameSpec syn = FromHost(6, 40000, 80);
    syn.tcpFlags = kSyn;
    ASSERT_EQ(Outbound(BuildFrame(syn)), kSent);
    // Clearing the outbound SYN leaves only the frames the inbound tests produce.
    Sent().clear();
  }
};

TEST_F(InboundTest, AReplyGoesBackToTheLanHost) {
  OpenTcp();
  FrameSpec in = ToLine(6, 80, 50001);
  in.tcpFlags = kSyn | kAck;
  in.seq = 7;
  in.ack = 0x01020305;
  // This is an MSS option of 1460 bytes, and it is carried to the host as sent.
  in.tcpOptions = {2, 4, 0x05, 0xB4};
  ASSERT_EQ(Inbound(BuildFrame(in)), kSent);

  FrameSpec out = ToHost(in, 40000);
  ASSERT_EQ(Sent().size(), 1u);
  // Line -1 together with the LAN adapter marks a frame delivered to the LAN rather than to a
  // line.
  EXPECT_EQ(Sent()[0].line, -1);
  EXPECT_EQ(Sent()[0].adapter, kLanAdapter);
  EXPECT_EQ(Sent()[0].frame, BuildFrame(out));
  // The session's inbound byte counter counts the IP total length of the received frame.
  EXPECT_EQ(translator_->Sessions().Tcp().At(1).inBytesCur, FrameTotalLength(BuildFrame(in)));
}

TEST_F(InboundTest, TheRemotePortDecidesTheRemoteAddressDoesNot) {
  OpenTcp();
  FrameSpec wrongPort = ToLine(6, 81, 50001);
  wrongPort.tcpFlags = kAck;
  // The lookup matches the translated port and the remote port. Port 81 misses, while another
  // remote address with port 80 still gets through.
  EXPECT_EQ(Inbound(BuildFrame(wrongPort)), kDropped);
  FrameSpec otherHost = ToLine(6, 80, 50001, Ip("198.18.9.9"));
  otherHost.tcpFlags = kAck;
  EXPECT_EQ(Inbound(BuildFrame(otherHost)), kSent);
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(InboundTest, PacketsWithoutASessionEndHere) {
  OpenTcp();
  // A UDP session also sits in slot 1, so the UDP misses below do not come from an empty table.
  FrameSpec udp = FromHost(17, 5000, 9999);
  ASSERT_EQ(Outbound(BuildFrame(udp)), kSent);
  Sent().clear();
  struct Case {
    const char* name;
    FrameSpec spec;
  } cases[] = {
      {"tcpBelowRange", ToLine(6, 80, 49999)},
      {"tcpFreeSlot", ToLine(6, 80, 50002)},
      {"tcpOtherLineAddress", ToLine(6, 80, 50001, 0, Ip("203.0.113.200"))},
      {"udpAboveRange", ToLine(17, 9999, 52000)},
      {"udpFreeSlot", ToLine(17, 9999, 50002)},
      {"icmpNoSession", ToLine(1, 0, 50001)},
  };
  // An ICMP error's bytes 4-5 are no identifier of ours.
  FrameSpec error = ToLine(1, 0, 0);
  // Type 3, code 3 is port unreachable. Its 28 bytes are the quoted 20-byte IP header plus 8
  // transport bytes.
  error.icmpType = 3;
  error.icmpCode = 3;
  error.payload = Bytes(28);
  // Each case misses: its port is outside the session range, it hits a free slot, it names another
  // destination address, or it has no session of its protocol.
  for (const Case& c : cases) EXPECT_EQ(Inbound(BuildFrame(c.spec)), kDropped) << c.name;
  EXPECT_EQ(Inbound(BuildFrame(error)), kDropped);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(InboundTest, AnyoneReachesAnOpenUdpSession) {
  FrameSpec out = FromHost(17, 5000, 9999);
  ASSERT_EQ(Outbound(BuildFrame(out)), kSent);
  // A remote address and port other than the ones the host sent to still reach the host's port
  // 5000.
  FrameSpec in = ToLine(17, 1234, 50001, Ip("198.18.7.7"));
  in.payload = Payload("answer");
  ASSERT_EQ(Inbound(BuildFrame(in)), kSent);
  FrameSpec expected = ToHost(in, 5000);
  EXPECT_EQ(LastFrame(), BuildFrame(expected));
}

TEST_F(InboundTest, AnEchoReplyGetsTheHostsIdentifierBack) {
  FrameSpec ping = FromHost(1, 0x4242, 0);
  ping.icmpSeq = 3;
  ping.payload = Bytes(56);
  ASSERT_EQ(Outbound(BuildFrame(ping)), kSent);
  // The reply is addressed to translated identifier 50001, which is slot 1.
  FrameSpec reply = ToLine(1, 0, 50001);
  reply.icmpSeq = 3;
  reply.payload = Bytes(56);
  ASSERT_EQ(Inbound(BuildFrame(reply)), kSent);
  FrameSpec expected = ToHost(reply, 0x4242);
  EXPECT_EQ(LastFrame(), BuildFrame(expected));
}

TEST_F(InboundTest, ASecondPingToTheSameHostIsAnsweredToo) {
  // Both pings leave as identifier 50001, and each reply goes back with the identifier of the
  // latest ping.
  for (uint16_t id : {0x4242, 0x5353}) {
    FrameSpec ping = FromHost(1, id, 0);
    ASSERT_EQ(Outbound(BuildFrame(ping)), kSent);
    FrameSpec reply = ToLine(1, 0, 50001);
    ASSERT_EQ(Inbound(BuildFrame(reply)), kSent);
    EXPECT_EQ(LastFrame(), BuildFrame(ToHost(reply, id))) << "identifier " << id;
  }
}

TEST_F(InboundTest, TheFirstReplyPromotesTheSession) {
  OpenTcp();
  // A second passes so the new expiry can be told apart from one set when the SYN left.
  clock_.Advance(1000);
  FrameSpec synAck = ToLine(6, 80, 50001);
  synAck.tcpFlags = kSyn | kAck;
  ASSERT_EQ(Inbound(BuildFrame(synAck)), kSent);
  // The SYN-ACK sets the expiry to now plus the full TCP timeout.
  EXPECT_EQ(translator_->Sessions().Tcp().At(1).expiry, clock_.TickMs() + timeouts_.tcp);
}

// Port mapping: the console's rule file in the console directory.
class PortMapTest : public TranslatorFixture {
 protected:
  const uint32_t webServer = Ip("192.0.2.80");
  const MacAddress webMac = Mac(0x80);

  // Begin() reads the rule file, so the rules must be written before it is called.
  void WriteRules(std::vector<console::PortMapRecord> records) {
    console::NaptRuleFile file;
    file.records = std::move(records);
    auto bytes = console::WriteNaptRuleFile(file);
    ASSERT_TRUE(bytes.ok());
    testing::WriteBytes(dir_ / std::string(console::kNaptRuleFileName), std::string(bytes->begin(), bytes->end()));
  }
  // TCP external ports 8080-8081 map to 80-81 on webServer, bound to the line device named wan0.
  console::PortMapRecord Web(const char* device = "wan0", uint8_t protocol = console::napt::kProtocolTcp) {
    console::PortMapRecord r;
    r.name = "web";
    r.protocol = protocol;
    r.externalFirst = 8080;
    r.externalLast = 8081;
    r.internalFirst = 80;
    r.internalLast = 81;
    r.server = webServer;
    r.deviceName = device;
    return r;
  }
};

TEST_F(PortMapTest, AMappedPortReachesTheServerAndItsRepliesLeaveAsTheLine) {
  WriteRules({Web()});
  DriverRuleArrays rules = Begin();
  servers_.SetResolved(webServer, webMac);

  FrameSpec syn = ToLine(6, 33000, 8081, Ip("198.18.5.5"));
  syn.tcpFlags = kSyn;
  ASSERT_EQ(Inbound(BuildFrame(syn), kLine0Adapter, kKindPortMap), kSent);
  FrameSpec toServer = syn;
  toServer.ethDst = webMac;
  toServer.ethSrc = lanMac;
  toServer.dst = webServer;
  // 8081 maps to 81, because the offset within the external range carries over to the internal
  // range.
  toServer.dstPort = 81;
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].adapter, kLanAdapter);
  // Only the Ethernet addresses, the destination address and the destination port change, and the
  // client's source is kept.
  EXPECT_EQ(LastFrame(), BuildFrame(toServer));

  FrameSpec reply;
  reply.ethDst = lanMac;
  reply.ethSrc = webMac;
  reply.src = webServer;
  reply.dst = Ip("198.18.5.5");
  reply.protocol = 6;
  reply.srcPort = 81;
  reply.dstPort = 33000;
  reply.tcpFlags = kSyn | kAck;
  ASSERT_EQ(Outbound(BuildFrame(reply), kKindPortMap), kSent);
  FrameSpec toClient = OnLine0(reply, 8081);
  EXPECT_EQ(Sent().back().line, 0);
  EXPECT_EQ(LastFrame(), BuildFrame(toClient));

  // Two capture rules: from the server's ports, to the external ports.
  ASSERT_EQ(rules.arrays[DriverRuleArrays::kTcpFromServers].size(), 1u);
  ASSERT_EQ(rules.arrays[DriverRuleArrays::kTcpToExternal].size(), 1u);
  EXPECT_TRUE(rules.arrays[DriverRuleArrays::kUdpFromServers].empty());
  CaptureRule from{8, Ip("192.0.2.0"), Ip("255.255.255.0"), 1, Ip("192.0.2.0"), Ip("255.255.255.0"), 0, 0, 65535, 80, 81};
  CaptureRule to{8, 0, 0, 0, 0, 0, 0, 8080, 8081, 0, 65535};
  EXPECT_EQ(rules.arrays[DriverRuleArrays::kTcpFromServers][0], from);
  EXPECT_EQ(rules.arrays[DriverRuleArrays::kTcpToExternal][0], to);
  EXPECT_EQ(rules.dnsRule, 1);  // no FwUserDefine.Dat
}

TEST_F(PortMapTest, UnknownServerAddressesAndDevicesForwardNothing) {
  console::PortMapRecord udp = Web("wan0", console::napt::kProtocolUdp);
  console::PortMapRecord elsewhere = Web("wan9");
  // This TCP rule sits on external port 9090 and names device wan9.
  elsewhere.externalFirst = elsewhere.externalLast = 9090;
  WriteRules({udp, elsewhere});
  Begin();
  // The server has not answered a probe yet: UDP waits for it.
  FrameSpec u = ToLine(17, 33000, 8080);
  EXPECT_EQ(Inbound(BuildFrame(u), kLine0Adapter, kKindPortMap), kDropped);
  FrameSpec t = ToLine(6, 33000, 9090);
  t.tcpFlags = kSyn;
  // wan9 is not a configured line, so this TCP rule forwards nothing.
  EXPECT_EQ(Inbound(BuildFrame(t), kLine0Adapter, kKindPortMap), kDropped);
  FrameSpec unmapped = ToLine(6, 33000, 7070);
  // No rule names port 7070.
  EXPECT_EQ(Inbound(BuildFrame(unmapped), kLine0Adapter, kKindPortMap), kDropped);
  EXPECT_TRUE(Sent().empty());
  // A reply from a server whose rule names no line leaves on no line.
  servers_.SetResolved(webServer, webMac);
  FrameSpec reply = FromHost(6, 81, 33000);
  reply.src = webServer;
  reply.tcpFlags = kSyn | kAck;
  EXPECT_EQ(Outbound(BuildFrame(reply), kKindPortMap), kDropped);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(PortMapTest, ADamagedRuleFileMapsNothing) {
  // Collects notification texts so the test can count them.
  class KeepNotices : public Notifier {
   public:
    void Notify(const std::string& caption, const std::string& text, unsigned icon) override { texts.push_back(text); }
    std::vector<std::string> texts;
  } notices;
  // The notifier and the log client are process-wide. The test points them at locals here and
  // clears them at the end.
  SetProcessNotifier(&notices);
  LogRelayClient client;
  auto sink = std::make_unique<FakeLogSink>();
  FakeLogSink* log = sink.get();
  client.SetSink(std::move(sink));
  SetLogClient(&client);
  ResetLogSiteGate();

  WriteRules({Web()});
  std::string bytes = testing::ReadBytes(dir_ / std::string(console::kNaptRuleFileName));
  testing::WriteBytes(dir_ / std::string(console::kNaptRuleFileName), bytes + "x");  // not 24 + N x 592
  DriverRuleArrays rules = Begin();
  // A file whose size fits no whole number of records yields no capture rules and no DNAT table.
  EXPECT_TRUE(rules.arrays[DriverRuleArrays::kTcpToExternal].empty());
  EXPECT_TRUE(translator_->PortMaps().dnatTcpByExternal.empty());
  // Only the missing binding file has something to say.
  for (const std::string& text : log->Texts()) EXPECT_EQ(text, NatStrings().Load(kStrIpMacFileError));

  // With the size right but a bad first byte, the error is logged with code 4005 and reported
  // exactly once.
  bytes[0] = 'X';
  testing::WriteBytes(dir_ / std::string(console::kNaptRuleFileName), bytes);
  rules = Begin();
  EXPECT_TRUE(rules.arrays[DriverRuleArrays::kTcpToExternal].empty());
  EXPECT_TRUE(log->Contains("DNAT rule file error!(ErrCode=4005)"));
  ASSERT_EQ(notices.texts.size(), 1u);

  // Both are cleared before the notices and the client go out of scope.
  SetLogClient(nullptr);
  SetProcessNotifier(nullptr);
}

TEST_F(PortMapTest, TheRememberedTableKnowsServersBeforeTheyAreProbed) {
  WriteRules({Web()});
  // The first line is ignored, and each later line gives an address, a tab and a MAC. Upper- and
  // lowercase hex are both accepted.
  testing::WriteBytes(dir_ / std::string(console::kIpMacTableFileName),
                      "2024/01/02 03:04:05\r\n192.0.2.80\t02-00-5E-10-00-80\r\n192.0.2.99\t02-00-5e-10-00-99\r\n");
  Begin();
  EXPECT_EQ(servers_.Lookup(webServer), webMac);
  FrameSpec syn = ToLine(6, 33000, 8080);
  syn.tcpFlags = kSyn;
  // The remembered MAC lets the SYN through at once, to internal port 80.
  ASSERT_EQ(Inbound(BuildFrame(syn), kLine0Adapter, kKindPortMap), kSent);
  EXPECT_EQ(FrameDestinationPort(LastFrame()), 80);
  // The address no rule names stays in the list, to be probed and kept.
  ASSERT_EQ(servers_.List().size(), 2u);
  EXPECT_EQ(servers_.List()[1].address, Ip("192.0.2.99"));
}

// The main loop stores probe results while the handle thread forwards: a
// forwarded frame carries one of the addresses the probe gave, whole.
TEST_F(PortMapTest, ProbesAndForwardingRunSideBySide) {
  WriteRules({Web()});
  Begin();
  // Each probe alternates between two MACs, so a frame mixing their bytes would match neither.
  class FlippingProbe : public ServerMacProbe {
   public:
    bool Available() override { return true; }
    std::optional<MacAddress> Probe(uint32_t) override {
      flip = !flip;
      return flip ? Mac(0xA1) : Mac(0xB2);
    }
    bool flip = false;
  } probe;
  // Called once before the thread starts, so the server already has a MAC for the first frame.
  ResolveDnatServerMacs(servers_, probe);
  std::atomic<bool> stop{false};
  std::thread resolver([&] {
    while (!stop.load()) ResolveDnatServerMacs(servers_, probe);
  });
  FrameSpec syn = ToLine(6, 33000, 8080);
  syn.tcpFlags = kSyn;
  const std::vector<uint8_t> frame = BuildFrame(syn);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(Inbound(frame, kLine0Adapter, kKindPortMap), kSent);
    MacAddress sentTo;
    std::memcpy(sentTo.data(), LastFrame().data(), 6);
    // A frame carrying bytes of both addresses would fail here.
    ASSERT_TRUE(sentTo == Mac(0xA1) || sentTo == Mac(0xB2));
  }
  stop = true;
  resolver.join();
}

TEST(ResolveDnatServerMacs, WithoutAProbeNothingChanges) {
  policy::DnatServerTable servers;
  servers.AddServer(7);
  class NoProbe : public ServerMacProbe {
   public:
    bool Available() override { return false; }
    std::optional<MacAddress> Probe(uint32_t) override {
      ++asked;
      return Mac(1);
    }
    int asked = 0;
  } probe;
  // Available() returns false, so Probe is never asked and the entry stays MacAddress{}.
  ResolveDnatServerMacs(servers, probe);
  EXPECT_EQ(probe.asked, 0);
  EXPECT_EQ(servers.Lookup(7), MacAddress{});
}

}  // namespace
}  // namespace zr::nat::test
