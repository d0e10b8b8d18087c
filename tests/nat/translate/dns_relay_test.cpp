// The DNS relay: queries to the gateway's LAN address go to the line's DNS
// servers, and their answers come back from the gateway.
#include "translator_fixture.h"

namespace zr::nat::test {
namespace {

constexpr uint8_t kSyn = 0x02, kAck = 0x10, kPsh = 0x08;

class DnsRelayTest : public TranslatorFixture {
 protected:
  FrameSpec Query(uint8_t protocol = 17, uint32_t to = 0) {
    // A zero destination stands for the gateway's LAN address, which is the relayed case.
    FrameSpec q = FromHost(protocol, 5353, 53, to ? to : gatewayLan);
    q.payload = Payload("\x12\x34query");
    return q;
  }
  FrameSpec Answer(uint32_t from, uint8_t protocol = 17) {
    FrameSpec a = ToLine(protocol, 53, 50001, from);
    // The literal is split in two because 'a' is a hex digit and would otherwise be read as part
    // of the \x34 escape.
    a.payload = Payload("\x12\x34" "answer");
    return a;
  }
};

TEST_F(DnsRelayTest, BothServersOfTheLineGetTheQueryAndAnswerAsTheGateway) {
  FrameSpec q = Query();
  ASSERT_EQ(Outbound(BuildFrame(q)), kSent);
  ASSERT_EQ(Sent().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    FrameSpec out = OnLine0(q, 50001);
    out.dst = i == 0 ? dns1 : dns2;
    EXPECT_EQ(Sent()[i].frame, BuildFrame(out)) << i;
    EXPECT_EQ(Sent()[i].line, 0);
  }
  for (uint32_t from : {dns1, dns2}) {
    FrameSpec a = Answer(from);
    ASSERT_EQ(Inbound(BuildFrame(a)), kSent);
    FrameSpec expected = ToHost(a, 5353);
    // The answer is rewritten to come from the gateway, the address the host asked.
    expected.src = gatewayLan;
    EXPECT_EQ(LastFrame(), BuildFrame(expected));
  }
}

TEST_F(DnsRelayTest, AQueryToAnotherServerIsOnlyTranslated) {
  const uint32_t outside = Ip("198.18.0.53");
  ASSERT_EQ(Outbound(BuildFrame(Query(17, outside))), kSent);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(FrameDestination(LastFrame()), outside);
  ASSERT_EQ(Inbound(BuildFrame(Answer(outside))), kSent);
  EXPECT_EQ(FrameSource(LastFrame()), outside);
  // UDP slot 1 holds this query's session, and its dnsRelay field stays 0 because the query did
  // not go to the gateway.
  EXPECT_EQ(translator_->Sessions().Udp().At(1).dnsRelay, 0);
}

TEST_F(DnsRelayTest, ALineWithOneServerSendsOneQuery) {
  driver_.selectLineResult = 1;
  ASSERT_EQ(Outbound(BuildFrame(Query())), kSent);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(FrameDestination(LastFrame()), dns1);
  EXPECT_EQ(FrameSource(LastFrame()), line1);
}

TEST_F(DnsRelayTest, ALineWithoutServersDropsTheQuery) {
  // Both DNS server addresses are 0, so the line has no server.
  SetLine(0, line0, kLine0Adapter, line0Mac, gateway0, 1500, 0, 0);
  EXPECT_EQ(Outbound(BuildFrame(Query())), kDropped);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(translator_->Counters().noDnsServer, 1u);
}

TEST_F(DnsRelayTest, TcpQueriesAreRelayedSegmentBySegment) {
  FrameSpec syn = Query(6);
  syn.payload.clear();
  syn.tcpFlags = kSyn;
  ASSERT_EQ(Outbound(BuildFrame(syn)), kSent);
  FrameSpec data = Query(6);
  data.tcpFlags = kAck | kPsh;
  ASSERT_EQ(Outbound(BuildFrame(data)), kSent);
  // The SYN and the data each go to both servers, giving 2 + 2 frames, with the data copies at
  // indices 2 and 3.
  ASSERT_EQ(Sent().size(), 4u);
  EXPECT_EQ(FrameDestination(Sent()[2].frame), dns1);
  EXPECT_EQ(FrameDestination(Sent()[3].frame), dns2);
  for (const auto& sent : Sent()) EXPECT_TRUE(ChecksumsValid(sent.frame));

  FrameSpec answer = Answer(dns1, 6);
  answer.tcpFlags = kAck | kPsh;
  ASSERT_EQ(Inbound(BuildFrame(answer)), kSent);
  FrameSpec expected = ToHost(answer, 5353);
  expected.src = gatewayLan;
  EXPECT_EQ(LastFrame(), BuildFrame(expected));
}

}  // namespace
}  // namespace zr::nat::test
