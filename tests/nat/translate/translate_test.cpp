// Outbound translation: golden frames through the fake driver link.
#include <arpa/inet.h>

#include <cstring>

#include "base/Bytes.h"
#include "console/ConsoleFiles.h"
#include "console/IpMacFiles.h"
#include "translator_fixture.h"

namespace zr::nat::test {
namespace {

// Standard TCP flag bits.
constexpr uint8_t kSyn = 0x02, kAck = 0x10, kFin = 0x01, kRst = 0x04;

// MSS option: kind 2, length 4, value big-endian, so 1460 gives 0x05, 0xB4.
std::vector<uint8_t> MssOption(uint16_t mss) { return {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)}; }

class OutboundTest : public TranslatorFixture {};

TEST_F(OutboundTest, SynOpensASessionAndLeavesAsTheLine) {
  FrameSpec in = FromHost(6, 40000, 80);
  in.tcpFlags = kSyn;
  in.seq = 0x01020304;
  in.tcpOptions = MssOption(1460);
  ASSERT_EQ(Outbound(BuildFrame(in)), kSent);

  FrameSpec out = OnLine0(in, 50001);  // index 1: the first slot after line 0's start
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].line, 0);
  EXPECT_EQ(Sent()[0].adapter, kLine0Adapter);
  EXPECT_EQ(Sent()[0].frame, BuildFrame(out));

  const NatSession& s = translator_->Sessions().Tcp().At(1);
  EXPECT_EQ(s.state, SESSION_IN_USE);
  EXPECT_EQ(s.lanIp, host);
  EXPECT_EQ(s.lanPort, 40000);
  EXPECT_EQ(s.remoteIp, server);
  EXPECT_EQ(s.remotePort, 80);
  EXPECT_EQ(s.lanAdapter, kLanAdapter);
  EXPECT_EQ(s.lanMac, hostMac);
  // A session opened by a SYN starts on the short TCP timer until a reply promotes it.
  EXPECT_EQ(s.expiry, clock_.TickMs() + kShortTcpMs);
  EXPECT_EQ(s.outMinute, 10);
  EXPECT_EQ(s.outSecond, 20);
  // The outbound meter starts with the IP total length of the opening packet.
  EXPECT_EQ(s.outBytesCur, FrameTotalLength(BuildFrame(in)));
}

TEST_F(OutboundTest, OnlyASynOpensATcpSession) {
  struct Case {
    uint8_t flags;
    uint16_t fragment;
  } cases[] = {{kSyn | kAck, 0}, {kAck, 0}, {kRst, 0}, {kFin | kAck, 0}, {kSyn, 0x2000}};
  for (const Case& c : cases) {
    FrameSpec in = FromHost(6, 40000, 80);
    in.tcpFlags = c.flags;
    in.fragment = c.fragment;
    EXPECT_EQ(Outbound(BuildFrame(in)), kDropped) << int(c.flags);
  }
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(translator_->Sessions().Tcp().TotalSessionCount(), 0);
}

TEST_F(OutboundTest, OneLanEndpointKeepsItsSessionForEveryServer) {
  FrameSpec a = FromHost(6, 40000, 80);
  a.tcpFlags = kSyn;
  ASSERT_EQ(Outbound(BuildFrame(a)), kSent);
  driver_.selectLineResult = 1;  // a new session would now go to line 1
  FrameSpec b = FromHost(6, 40000, 443, Ip("198.18.1.1"));
  b.tcpFlags = kSyn;
  ASSERT_EQ(Outbound(BuildFrame(b)), kSent);
  EXPECT_EQ(Sent()[1].line, 0);
  EXPECT_EQ(FrameSourcePort(Sent()[1].frame), 50001);
  // Another host with the same port is another session.
  FrameSpec c = FromHost(6, 40000, 80);
  c.src = Ip("192.0.2.6");
  c.tcpFlags = kSyn;
  ASSERT_EQ(Outbound(BuildFrame(c)), kSent);
  EXPECT_EQ(Sent()[2].line, 1);
  EXPECT_EQ(FrameSource(Sent()[2].frame), line1);
  EXPECT_EQ(FrameSourcePort(Sent()[2].frame), 50001);
}

TEST_F(OutboundTest, AFullTcpTableDropsTheSynAndClearsOnlyTcp) {
  FrameSpec u = FromHost(17, 5000, 53);
  ASSERT_EQ(Outbound(BuildFrame(u)), kSent);
  FrameSpec i = FromHost(1, 7, 0);
  ASSERT_EQ(Outbound(BuildFrame(i)), kSent);
  SessionTable& tcp = translator_->Sessions().Tcp();
  for (uint32_t n = 0; n < kTcpSessionsPerLine; ++n) {
    const int32_t index = tcp.AllocateInLine(0, clock_.TickMs());
    ASSERT_GE(index, 0);
    SessionLookup l = tcp.LookupSession(Ip("192.0.2.9"), n);
    ASSERT_TRUE(tcp.LinkSessionKey(l.bucket, Ip("192.0.2.9"), n, static_cast<uint32_t>(index)));
    SessionStart start;
    start.expiry = clock_.TickMs() + 60000;
    StartSession(tcp.At(static_cast<uint32_t>(index)), start, schedule_);
  }
  FrameSpec syn = FromHost(6, 40000, 80);
  syn.tcpFlags = kSyn;
  EXPECT_EQ(Outbound(BuildFrame(syn)), kDropped);
  // A drop for a full TCP table clears the TCP sessions only; the UDP and ICMP sessions opened
  // first remain.
  EXPECT_EQ(tcp.TotalSessionCount(), 0);
  EXPECT_EQ(translator_->Sessions().Udp().TotalSessionCount(), 1);
  EXPECT_EQ(translator_->Sessions().Icmp().TotalSessionCount(), 1);
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(OutboundTest, UdpWithoutChecksumKeepsNone) {
  FrameSpec in = FromHost(17, 5000, 9999);
  in.udpChecksum = false;
  in.payload = Payload("hello");
  ASSERT_EQ(Outbound(BuildFrame(in)), kSent);
  FrameSpec out = OnLine0(in, 50001);
  EXPECT_EQ(LastFrame(), BuildFrame(out));
  EXPECT_EQ(LoadBe16(FrameTransport(LastFrame()) + 6), 0);
}

TEST_F(OutboundTest, IcmpMessagesOfOneHostToOneRemoteShareAnIdentifier) {
  FrameSpec a = FromHost(1, 0x1111, 0);
  FrameSpec b = FromHost(1, 0x2222, 0);
  ASSERT_EQ(Outbound(BuildFrame(a)), kSent);
  ASSERT_EQ(Outbound(BuildFrame(b)), kSent);
  for (const auto& sent : Sent()) {
    EXPECT_EQ(LoadBe16(FrameTransport(sent.frame) + 4), 50001);
    EXPECT_TRUE(ChecksumsValid(sent.frame));
  }
  // The replies follow the latest query.
  EXPECT_EQ(translator_->Sessions().Icmp().At(1).lanIcmpId, 0x2222);
  // An error message (no identifier of its own) changes nothing.
  FrameSpec error = FromHost(1, 0, 0);
  // ICMP type 3 code 3 is destination/port unreachable, a message without a query identifier.
  error.icmpType = 3;
  error.icmpCode = 3;
  ASSERT_EQ(Outbound(BuildFrame(error)), kSent);
  EXPECT_EQ(translator_->Sessions().Icmp().At(1).lanIcmpId, 0x2222);
}

// Splitting for the line's MTU: every piece within the MTU, offsets that
// add up, the flags of the chain kept, and the data whole again.
struct SplitCase {
  // Line MTU set for the test.
  uint16_t mtu;
  // UDP data bytes; 1472 + 8 + 20 makes a 1500-byte IP packet.
  size_t udpPayload;
  // Expected IP total length of each piece in send order.
  std::vector<size_t> pieceTotals;
};

class SplitTest : public OutboundTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitTest, PiecesFitTheLineAndReassemble) {
  const SplitCase& c = GetParam();
  SetLine(0, line0, kLine0Adapter, line0Mac, gateway0, c.mtu, dns1, dns2);
  FrameSpec in = FromHost(17, 5000, 9999);
  in.payload = Bytes(c.udpPayload);
  const std::vector<uint8_t> frame = BuildFrame(in);
  ASSERT_EQ(Outbound(frame), kSent);

  FrameSpec whole = in;
  whole.src = line0;
  whole.srcPort = 50001;
  const std::vector<uint8_t> expected = BuildFrame(whole);

  ASSERT_EQ(Sent().size(), c.pieceTotals.size());
  std::vector<uint8_t> data;
  for (size_t k = 0; k < Sent().size(); ++k) {
    const auto& f = Sent()[k].frame;
    EXPECT_EQ(FrameTotalLength(f), c.pieceTotals[k]) << k;
    EXPECT_LE(FrameTotalLength(f), c.mtu);
    EXPECT_EQ(f.size(), FrameTotalLength(f) + 14u);
    EXPECT_TRUE(ChecksumsValid(f)) << k;
    const uint16_t field = FrameFragmentField(f);
    // Each piece's offset, in 8-byte units, must equal the data already collected.
    EXPECT_EQ((field & 0x1FFF) * 8u, data.size()) << k;
    // MF is set on every piece but the last, since the original datagram was whole.
    EXPECT_EQ((field & 0x2000) != 0, k + 1 < Sent().size()) << k;
    // Byte 34 is past the Ethernet and 20-byte IP headers; this test sends no IP options.
    data.insert(data.end(), f.begin() + 34, f.end());
  }
  // The joined data must match the translated whole datagram, UDP header included.
  EXPECT_EQ(data, std::vector<uint8_t>(expected.begin() + 34, expected.end()));
  // The counter counts pieces only when a datagram was actually split.
  EXPECT_EQ(translator_->Counters().fragmentsSent, c.pieceTotals.size() > 1 ? c.pieceTotals.size() : 0u);
}

INSTANTIATE_TEST_SUITE_P(Mtus, SplitTest,
                         ::testing::Values(
                             // 1500 bytes over 1400: 1376 data bytes, then 104 at offset 172.
                             SplitCase{1400, 1472, {1396, 124}},
                             // The second piece would still be over 576: split again.
                             SplitCase{576, 1472, {572, 572, 396}},
                             SplitCase{1500, 1472, {1500}}));

TEST_F(OutboundTest, AFragmentThatIsSplitKeepsItsChain) {
  SetLine(0, line0, kLine0Adapter, line0Mac, gateway0, 1000, dns1, dns2);
  FrameSpec first = FromHost(17, 5000, 9999);
  first.fragment = 0x2000;
  first.payload = Bytes(400);
  // The first fragment opens the session that the middle fragment then uses.
  ASSERT_EQ(Outbound(BuildFrame(first)), kSent);
  // A middle fragment of 1480 data bytes at offset 3000 (375 units).
  FrameSpec middle = FromHost(17, 0, 0);
  middle.noTransportHeader = true;
  middle.fragment = 0x2000 | 375;
  middle.payload = Bytes(1480, 9);
  TestRecord r(BuildFrame(middle), kLanAdapter);
  // A middle fragment has no ports of its own, so the info comes from the first fragment.
  r.Info() = InfoFor(BuildFrame(first));  // what the fragment cache gives
  r.Info().fragmentState = kMiddleFragment;
  ASSERT_EQ(translator_->OutboundUdp(r.Record(), r.Info()), kSent);
  ASSERT_EQ(Sent().size(), 3u);
  EXPECT_EQ(FrameFragmentField(Sent()[1].frame), 0x2000 | 375);
  // With MTU 1000 each piece holds 976 data bytes, so the second starts 976 / 8 = 122 units later;
  // MF stays set because the chain continues after it.
  EXPECT_EQ(FrameFragmentField(Sent()[2].frame), 0x2000 | (375 + 976 / 8));
  EXPECT_EQ(FrameSource(Sent()[2].frame), line0);
  EXPECT_TRUE(ChecksumsValid(Sent()[2].frame));
}

TEST_F(OutboundTest, IpOptionsMoveTheTransportHeader) {
  // Record route (not copied into later fragments) and a NOP pad.
  const std::vector<uint8_t> recordRoute = {7, 7, 4, 0, 0, 0, 0, 1};
  FrameSpec in = FromHost(17, 5000, 9999);
  in.ipOptions = recordRoute;
  in.payload = Payload("with options");
  ASSERT_EQ(Outbound(BuildFrame(in)), kSent);
  FrameSpec out = OnLine0(in, 50001);
  EXPECT_EQ(LastFrame(), BuildFrame(out));

  FrameSpec syn = FromHost(6, 41000, 80);
  syn.ipOptions = recordRoute;
  syn.tcpFlags = kSyn;
  syn.tcpOptions = MssOption(1460);
  SetLine(0, line0, kLine0Adapter, line0Mac, gateway0, 1400, dns1, dns2);
  ASSERT_EQ(Outbound(BuildFrame(syn)), kSent);
  EXPECT_EQ(FrameSourcePort(LastFrame()), 50001);
  // The MSS value sits at offset 22 in the TCP header; MTU 1400 clamps 1460 to 1360.
  EXPECT_EQ(LoadBe16(FrameTransport(LastFrame()) + 22), 1360);
  EXPECT_TRUE(ChecksumsValid(LastFrame()));
  // Bytes 34 to 41 are the options right after the fixed 20-byte header.
  EXPECT_EQ(std::vector<uint8_t>(LastFrame().begin() + 34, LastFrame().begin() + 42), recordRoute);

  // Split: the later piece carries NOPs where the record route stood.
  Sent().clear();
  FrameSpec big = FromHost(17, 5000, 9999);
  big.ipOptions = recordRoute;
  big.payload = Bytes(1400);
  // 1400 + 8 + 28 = 1436 exceeds the MTU of 1400, giving two pieces.
  ASSERT_EQ(Outbound(BuildFrame(big)), kSent);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(Sent()[0].frame.begin() + 34, Sent()[0].frame.begin() + 42), recordRoute);
  // The record route option is not copied into later fragments, so its 8 bytes become NOPs (type
  // 1) and the header length stays the same.
  EXPECT_EQ(std::vector<uint8_t>(Sent()[1].frame.begin() + 34, Sent()[1].frame.begin() + 42),
            std::vector<uint8_t>(8, 1));
  EXPECT_TRUE(ChecksumsValid(Sent()[1].frame));
}

struct MssCase {
  const char* name;
  // Raw TCP option bytes, appended after the 20-byte header.
  std::vector<uint8_t> options;
  int mssAt;          // offset of the MSS value in the TCP header, -1 none
  uint16_t expected;  // its value after translation
};

class MssTest : public OutboundTest, public ::testing::WithParamInterface<MssCase> {};

TEST_P(MssTest, TheClampFindsTheOptionWhereverItStands) {
  const MssCase& c = GetParam();
  SetLine(0, line0, kLine0Adapter, line0Mac, gateway0, 1400, dns1, dns2);
  FrameSpec in = FromHost(6, 40000, 80);
  in.tcpFlags = kSyn;
  in.tcpOptions = c.options;
  ASSERT_EQ(Outbound(BuildFrame(in)), kSent);
  const auto& f = LastFrame();
  EXPECT_TRUE(ChecksumsValid(f));
  const uint8_t* t = FrameTransport(f);
  if (c.mssAt >= 0) {
    EXPECT_EQ(LoadBe16(t + c.mssAt), c.expected);
  }
  // Every other option byte is as it was.
  for (size_t i = 0; i < c.options.size(); ++i) {
    // Skip the two MSS value bytes, the only ones the clamp may change.
    if (c.mssAt >= 0 && (i + 20 == size_t(c.mssAt) || i + 20 == size_t(c.mssAt) + 1)) continue;
    EXPECT_EQ(t[20 + i], c.options[i]) << c.name << " byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, MssTest,
    ::testing::Values(
        MssCase{"first", {2, 4, 0x05, 0xB4}, 22, 1360},
        MssCase{"small", {2, 4, 0x04, 0xB0}, 22, 1200},
        MssCase{"afterNops", {1, 1, 4, 2, 2, 4, 0x05, 0xB4}, 26, 1360},
        // A timestamp first: the bytes at 22 are its value, not an MSS.
        MssCase{"noMss", {8, 10, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 1, 1}, -1, 0},
        MssCase{"afterWindowScale", {3, 3, 7, 2, 4, 0xFF, 0xFF, 0}, 25, 1360},
        // A list that does not parse holds no MSS to clamp.
        MssCase{"cutShort", {1, 1, 1, 2}, -1, 0},
        MssCase{"lengthPastHeader", {2, 9, 0x05, 0xB4}, -1, 0}),
    [](const ::testing::TestParamInfo<MssCase>& i) { return std::string(i.param.name); });

TEST_F(OutboundTest, LengthsThatLieAreDroppedUntouched) {
  FrameSpec good = FromHost(17, 5000, 9999);
  // 20 + 8 + 20 = 48, below the largest IP header of 60 bytes.
  good.payload = Bytes(20);  // total 48: less than the largest IP header
  struct Case {
    const char* name;
    size_t at;
    std::vector<uint8_t> bytes;
    size_t frameLength;  // 0: as built
  } cases[] = {
      {"totalOverFrame", 14 + 2, {0x05, 0xDC}, 0},
      {"ihlOverTotal", 14, {0x4F}, 0},
      {"ihlBelowFive", 14, {0x44}, 0},
      {"notIpv4", 14, {0x65}, 0},
      {"udpHeaderCut", 14 + 2, {0x00, 0x1A}, 0},
      {"frameOverSlot", 0, {}, 5000},
      {"frameShort", 0, {}, 30},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> frame = BuildFrame(good);
    std::copy(c.bytes.begin(), c.bytes.end(), frame.begin() + static_cast<ptrdiff_t>(c.at));
    TestRecord r(frame, kLanAdapter);
    if (c.frameLength) r.Record().SetFrameLength(static_cast<uint32_t>(c.frameLength));
    EXPECT_EQ(translator_->OutboundUdp(r.Record(), r.Info()), kDropped) << c.name;
  }
  FrameSpec tcp = FromHost(6, 40000, 80);
  tcp.tcpFlags = kSyn;
  std::vector<uint8_t> frame = BuildFrame(tcp);
  // 0xF0 is 15 words, 60 bytes, more than the 20-byte segment holds.
  frame[14 + 20 + 12] = 0xF0;  // data offset 60 bytes in a 20-byte segment
  EXPECT_EQ(Outbound(frame), kDropped);
  EXPECT_TRUE(Sent().empty());
  // Seven UDP cases plus the TCP one.
  EXPECT_EQ(translator_->Counters().malformed, 8u);
  EXPECT_EQ(translator_->Sessions().Udp().TotalSessionCount(), 0);
}

TEST_F(OutboundTest, TcpTimersFollowTheConnection) {
  const uint32_t tcpTime = timeouts_.tcp;
  FrameSpec syn = FromHost(6, 40000, 80);
  syn.tcpFlags = kSyn;
  ASSERT_EQ(Outbound(BuildFrame(syn)), kSent);
  const NatSession& s = translator_->Sessions().Tcp().At(1);
  EXPECT_EQ(s.expiry, clock_.TickMs() + kShortTcpMs);
  // The first reply promotes it.
  FrameSpec synAck = ToLine(6, 80, 50001);
  synAck.tcpFlags = kSyn | kAck;
  ASSERT_EQ(Inbound(BuildFrame(synAck)), kSent);
  // The reply moves the session from the short timer to the full TCP timeout.
  EXPECT_EQ(s.expiry, clock_.TickMs() + tcpTime);
  // An outbound packet extends it.
  clock_.Advance(30000);
  FrameSpec ack = FromHost(6, 40000, 80);
  ack.tcpFlags = kAck;
  ASSERT_EQ(Outbound(BuildFrame(ack)), kSent);
  EXPECT_EQ(s.expiry, clock_.TickMs() + tcpTime);
  // FIN drops it back to 10 s, and an outbound packet in the last 10 s
  // does not extend it.
  FrameSpec fin = FromHost(6, 40000, 80);
  fin.tcpFlags = kFin | kAck;
  ASSERT_EQ(Outbound(BuildFrame(fin)), kSent);
  EXPECT_EQ(s.expiry, clock_.TickMs() + kShortTcpMs);
  clock_.Advance(3000);
  ASSERT_EQ(Outbound(BuildFrame(ack)), kSent);
  // The expiry stays where FIN set it, now 3000 ms closer.
  EXPECT_EQ(s.expiry, clock_.TickMs() + kShortTcpMs - 3000);
}

TEST_F(OutboundTest, AnExpiredSessionIsRevivedAcrossTheTickWrap) {
  // 0xFFFFE000 is 8192 ms before the tick passes 2^32.
  clock_.SetTick(0xFFFFE000u);
  FrameSpec syn = FromHost(6, 40000, 80);
  syn.tcpFlags = kSyn;
  ASSERT_EQ(Outbound(BuildFrame(syn)), kSent);
  const NatSession& s = translator_->Sessions().Tcp().At(1);
  // 0xFFFFE000 + 20000 wraps to 11808, past the short SYN timer that expired before the wrap.
  clock_.Advance(20000);  // past the wrap and past the expiry, not yet swept
  ASSERT_LT(clock_.TickMs(), 0x10000u);
  FrameSpec ack = FromHost(6, 40000, 80);
  ack.tcpFlags = kAck;
  ASSERT_EQ(Outbound(BuildFrame(ack)), kSent);
  // The ACK finds the stale session, revives it with the full TCP timeout and keeps its port.
  EXPECT_EQ(s.expiry, clock_.TickMs() + timeouts_.tcp);
  EXPECT_EQ(FrameSourcePort(LastFrame()), 50001);
  // Swept after TcpTime, not before.
  clock_.Advance(timeouts_.tcp - 1);
  for (int i = 0; i < 4000; ++i) translator_->SweepIdle(clock_.TickMs());
  EXPECT_EQ(s.state, SESSION_IN_USE);
  // Now one millisecond past, so the sweeps free it.
  clock_.Advance(2);
  for (int i = 0; i < 4000; ++i) translator_->SweepIdle(clock_.TickMs());
  EXPECT_EQ(s.state, SESSION_FREE);
}

TEST_F(OutboundTest, IpMacBindingGuardsNewSessions) {
  console::IpMacBindingFile file;
  file.enabled = 1;
  // Unbound sources are refused and the host is bound to its own MAC.
  file.allowUnbound = 0;
  file.bindings.push_back({host, hostMac});
  const auto bytes = console::WriteIpMacBindingFile(file);
  testing::WriteBytes(dir_ / std::string(console::kIpMacBindingFileName), std::string(bytes.begin(), bytes.end()));
  ASSERT_TRUE(translator_->ReloadIpMacBinding());

  FrameSpec good = FromHost(17, 5000, 9999);
  EXPECT_EQ(Outbound(BuildFrame(good)), kSent);
  FrameSpec spoofed = FromHost(17, 5001, 9999);
  spoofed.ethSrc = Mac(0x66);
  // Bound address with another MAC: refused.
  EXPECT_EQ(Outbound(BuildFrame(spoofed)), kDropped);
  FrameSpec unbound = FromHost(1, 1, 0);
  unbound.src = Ip("192.0.2.77");
  // Address with no binding, refused because allowUnbound is 0.
  EXPECT_EQ(Outbound(BuildFrame(unbound)), kDropped);
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(OutboundTest, BroadcastAndNoLineAreRefused) {
  FrameSpec b = FromHost(17, 68, 67, 0xFFFFFFFFu);
  EXPECT_EQ(Outbound(BuildFrame(b)), kDropped);
  // No line selected, so even a plain unicast datagram is refused.
  driver_.selectLineResult = -1;
  FrameSpec u = FromHost(17, 5000, 9999);
  EXPECT_EQ(Outbound(BuildFrame(u)), kDropped);
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace zr::nat::test
