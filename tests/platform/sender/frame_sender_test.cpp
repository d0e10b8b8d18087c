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

}  // namespace
}  // namespace zr
