/*
 * Checks the reader of the kernel's per-queue statistics table and the Linux packet-queue capture
 * before it is opened. ReadQueueStats picks the row of one queue number from a table file, skips a
 * malformed line, and reports a missing queue or a missing file as ENOENT. A capture refuses
 * Receive with EBADF until it is open, and Open refuses a list of nine queue numbers.
 */
#include <gtest/gtest.h>

#include "platform/queue/QueueCapture.h"
#include "platform/queue/fake_queue_capture.h"
#include "tests/platform/registry/temp_dir.h"

namespace zr {
namespace {

TEST(QueueStats, ReadsTheKernelsQueueTable) {
  testing::TempDir dir;
  // The kernel's format: queue, port id, waiting, copy mode, copy range,
  // queue-full drops, user drops, last id, 1.
  testing::WriteBytes(dir / "nfnetlink_queue",
                      "    7 123456     0 2  2048     0     0      811  1\n"
                      "    8 123456    12 2  2048    17  4294967296     9000  1\n"
                      "garbage line\n");
  // Queue 8's row has a user-drop count of 4294967296, one more than the largest 32-bit value, so
  // the field must be read as 64 bits to match.
  Result<QueueKernelStats> s = ReadQueueStats(8, dir / "nfnetlink_queue");
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->portId, 123456u);
  EXPECT_EQ(s->waiting, 12u);
  EXPECT_EQ(s->copyRange, 2048u);
  EXPECT_EQ(s->queueDropped, 17u);
  EXPECT_EQ(s->userDropped, 4294967296ull);
  EXPECT_EQ(s->lastId, 9000u);
  // The garbage line does not turn a search for an absent queue 9 into a parse error: the answer
  // is still ENOENT.
  EXPECT_EQ(ReadQueueStats(9, dir / "nfnetlink_queue").error().code, ENOENT);
  EXPECT_EQ(ReadQueueStats(7, dir / "missing").error().code, ENOENT);
}

TEST(QueueCaptureLinux, RefusesToReceiveBeforeOpen) {
  std::unique_ptr<QueueCapture> q = MakeLinuxQueueCapture();
  struct : CaptureSink {
    Verdict OnPacket(const CapturedPacket&) override { return Verdict::kDrop; }
  } sink;
  EXPECT_FALSE(q->IsOpen());
  // Receive on an unopened capture fails with EBADF and never calls the sink.
  EXPECT_EQ(q->Receive(sink, 0).error().code, EBADF);
  const uint16_t tooMany[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Nine queue numbers are refused with EINVAL.
  EXPECT_EQ(q->Open(tooMany, {}).error().code, EINVAL);
}

}  // namespace
}  // namespace zr
