#include "platform/sender/FrameSender.h"

#include <gtest/gtest.h>

#include "platform/sender/fake_frame_sender.h"

namespace zr {
namespace {

// Without a binding nothing may go out, and a packet that is no IPv4 packet
// is never handed to the host (no privileges needed to see either).
TEST(FrameSenderLinux, RefusesUnboundAndMalformed) {
  std::unique_ptr<FrameSender> s = MakeLinuxFrameSender();
  std::vector<uint8_t> frame(60, 0);
  EXPECT_EQ(s->Send(4242, frame).error().code, ENODEV);
  EXPECT_EQ(s->Queue(4242, frame).error().code, ENODEV);
  EXPECT_EQ(s->Flush(), 0u);
  EXPECT_EQ(s->DeliverToHost(std::vector<uint8_t>(12, 0x45)).error().code, EINVAL);
  EXPECT_EQ(s->DeliverToHost(std::vector<uint8_t>(40, 0x60)).error().code, EINVAL);  // IPv6
  EXPECT_FALSE(s->IsBound(4242));
}

TEST(FakeFrameSender, QueuedFramesAppearAtFlush) {
  FakeFrameSender s;
  s.framing[3] = LinkFraming::kIp;
  ASSERT_EQ(*s.Bind(3), LinkFraming::kIp);
  std::vector<uint8_t> frame(60, 1);
  ASSERT_TRUE(s.Queue(3, frame));
  EXPECT_TRUE(s.sent.empty());
  EXPECT_EQ(s.Flush(), 0u);
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.Counters().bytes, 60u);
  s.Unbind(3);
  EXPECT_EQ(s.Send(3, frame).error().code, ENODEV);
}

// The header the kernel reads before an offloaded frame: flags, gso type,
// header length, gso size, checksum start and offset, each 16-bit field in
// the machine's order (little-endian here). An Ethernet link counts its 14
// bytes into the offsets, a PPP link (IP framing) does not.
TEST(FrameSenderLinux, VnetHeaderOfEachOffload) {
  struct Case {
    const char* what;
    FrameOffload offload;
    LinkFraming framing;
    std::array<uint8_t, kVnetHeaderLength> want;
  };
  FrameOffload partialAggregate{1448, false, true, 20, 16, 52};
  FrameOffload completeAggregate{1448, false, false, 20, 16, 52};
  FrameOffload partialOnly{0, false, true, 24, 16, 56};
  FrameOffload ecnAggregate{1360, true, true, 20, 16, 40};
  const Case cases[] = {
      {"partial aggregate, Ethernet", partialAggregate, LinkFraming::kEthernet,
       {0x01, 0x01, 66, 0, 0xa8, 0x05, 34, 0, 16, 0}},
      {"partial aggregate, PPP", partialAggregate, LinkFraming::kIp, {0x01, 0x01, 52, 0, 0xa8, 0x05, 20, 0, 16, 0}},
      {"complete aggregate: nothing to finish", completeAggregate, LinkFraming::kEthernet,
       {0x00, 0x01, 66, 0, 0xa8, 0x05, 0, 0, 0, 0}},
      {"one packet with its checksum to finish (IP options)", partialOnly, LinkFraming::kEthernet,
       {0x01, 0x00, 70, 0, 0, 0, 38, 0, 16, 0}},
      {"aggregate with CWR", ecnAggregate, LinkFraming::kEthernet, {0x01, 0x81, 54, 0, 0x50, 0x05, 34, 0, 16, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeVnetHeader(c.offload, c.framing), c.want) << c.what;
}

TEST(FakeFrameSender, OffloadedFrameGoesAfterWhatWasQueued) {
  FakeFrameSender s;
  ASSERT_TRUE(s.Bind(3));
  ASSERT_TRUE(s.Queue(3, std::vector<uint8_t>(60, 1)));
  FrameOffload offload{1448, false, true, 20, 16, 52};
  ASSERT_TRUE(s.SendOffloaded(3, std::vector<uint8_t>(4000, 2), offload));
  ASSERT_EQ(s.sent.size(), 2u);
  EXPECT_FALSE(s.sent[0].offload.has_value());
  ASSERT_TRUE(s.sent[1].offload.has_value());
  EXPECT_EQ(s.sent[1].vnetHeader[1], 0x01);
  s.offloads = false;
  EXPECT_EQ(s.SendOffloaded(3, std::vector<uint8_t>(4000, 2), offload).error().code, EOPNOTSUPP);
}

}  // namespace
}  // namespace zr
