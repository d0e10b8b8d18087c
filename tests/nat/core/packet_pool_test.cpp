/*
 * Tests of PacketPool, a fixed set of slots that are free or full and are searched round-robin
 * from a cursor. A producer claims a free slot, marks it full and sets the Ready event. A consumer
 * waits on Ready, resets it, takes full slots with its own cursor and marks each one free.
 * SplitBatch cuts a capture batch into records and copies each into a slot, counting queued,
 * oversized and lost records. RunReadThread feeds driver batches through it, and PacketReadyEvent
 * is the manual-reset event behind Ready.
 */
#include "nat/core/PacketPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "nat/core/fake_driver_link.h"
#include "tests/nat/core/log_capture.h"
#include "tests/nat/core/record_builder.h"

namespace zr::nat {
namespace {

using test::Concat;
using test::RawRecord;

class PoolTest : public ::testing::Test {
 protected:
  // Indices of the full slots, in ascending order.
  std::vector<int> FullSlots() {
    std::vector<int> out;
    for (int i = 0; i < kPoolSlots; ++i)
      if (pool.State(i) == kSlotFull) out.push_back(i);
    return out;
  }

  // Declared before the pool, so the capture is in place for the pool's whole life.
  test::LogCapture log;
  PacketPool pool;
};

TEST_F(PoolTest, SlotSearchStartsAtItsCursorAndWraps) {
  // Claiming does not mark a slot, so 400 claims walk through every slot and the cursor wraps.
  for (int i = 0; i < kPoolSlots; ++i) ASSERT_EQ(pool.ClaimFreeSlot(), i);
  EXPECT_EQ(pool.ClaimFreeSlot(), 0) << "nothing marked full yet: the search wraps to slot 0";

  pool.MarkFull(5);
  pool.MarkFull(398);
  uint32_t cursor = 6;
  // The scan runs from cursor 6, finds 398 and leaves the cursor one past it at 399; the next scan
  // runs from 399 through the end, wraps, and finds 5 with the cursor at 6.
  EXPECT_EQ(pool.TakeFullSlot(cursor), 398);
  EXPECT_EQ(cursor, 399u);
  EXPECT_EQ(pool.TakeFullSlot(cursor), 5) << "from the cursor to the end, then from the start";
  EXPECT_EQ(cursor, 6u);
  cursor = 400;  // a valid cursor: the next search scans 0..399
  // Taking a slot does not free it, so slot 5 is found again; only MarkFree clears it.
  EXPECT_EQ(pool.TakeFullSlot(cursor), 5);
  pool.MarkFree(5);
  pool.MarkFree(398);
  // -1 when no slot is full.
  EXPECT_EQ(pool.TakeFullSlot(cursor), -1);
}

// A pool for aggregates: a 64 KB record fits a slot whole, slots do not
// overlap, and every slot starts free and zeroed.
TEST(AggregatePoolTest, SlotsHoldTheLargestPacket) {
  PacketPool big(kAggregateRecordCapacity);
  EXPECT_EQ(big.RecordCapacity(), kAggregateRecordCapacity);
  // A 14-byte Ethernet header plus 65535 bytes of IP packet; the byte marked next is the frame's
  // last, which proves the whole frame was copied.
  std::vector<uint8_t> record = RawRecord(14 + 65535);
  record[kRecordHeaderSize + 14 + 65534] = 0x5A;
  SplitBatch(big, record);
  ASSERT_EQ(big.State(0), kSlotFull);
  EXPECT_EQ(big.View(0).FrameLength(), 14u + 65535u);
  EXPECT_EQ(big.View(0).Data()[kRecordHeaderSize + 14 + 65534], 0x5A);
  EXPECT_EQ(big.State(1), kSlotFree) << "the last byte of slot 0 is not slot 1's state";
  // The last byte of the last slot is zero, so the slots cover the full capacity and start zeroed.
  EXPECT_EQ(big.View(399).Data()[kAggregateRecordCapacity - 1], 0);

  PacketPool small;
  SplitBatch(small, record);
  EXPECT_EQ(small.Counters().tooLong.load(), 1u) << "an ordinary slot refuses it";
}

// The reader and the handle thread on their own threads: every slot the
// reader publishes is taken exactly once, and the handle thread, which
// looks at the pool only when packetReady wakes it, never misses one.
TEST_F(PoolTest, EverySlotPublishedIsTakenOnce) {
  // 20000 packets through 400 slots reuse each slot many times over.
  constexpr int kPackets = 20000;
  std::atomic<int> taken{0};
  std::thread handler([&] {
    uint32_t cursor = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The deadline ends the consumer if a slot is ever missed, so a failure shows up as a short
    // count rather than a hang.
    while (taken.load() < kPackets && std::chrono::steady_clock::now() < deadline) {
      // Ready is reset before the scan, so a Set that comes during the scan wakes the next wait
      // instead of being lost.
      if (pool.Ready().Wait(10)) pool.Ready().Reset();
      for (int index = pool.TakeFullSlot(cursor); index >= 0; index = pool.TakeFullSlot(cursor)) {
        pool.MarkFree(index);
        taken.fetch_add(1);
      }
    }
  });
  int published = 0;
  while (published < kPackets) {
    const int slot = pool.ClaimFreeSlot();
    // -1 means every slot is still full; the producer yields until the consumer frees one.
    if (slot < 0) {
      std::this_thread::yield();
      continue;
    }
    pool.MarkFull(slot);
    pool.Ready().Set();
    ++published;
  }
  handler.join();
  EXPECT_EQ(taken.load(), kPackets);
  uint32_t cursor = 0;
  EXPECT_EQ(pool.TakeFullSlot(cursor), -1);
}

TEST_F(PoolTest, BatchSplitting) {
  struct Case {
    const char* what;
    std::vector<uint8_t> batch;
    size_t queued;
    const char* log;  // the line logged, or nullptr
  };
  auto wrapping = RawRecord(4);
  // 0xFFFFFFF0 + 21 wraps to 5, which equals the stored total, so a check done in 32 bits would
  // accept it; the split must still refuse it.
  StoreLe32(wrapping.data() + 16, 0xFFFFFFF0u);  // frame + 21 wraps to 5 in 32 bits
  StoreLe32(wrapping.data(), 5);
  const Case cases[] = {
      {"21 bytes", std::vector<uint8_t>(21, 0), 0, "packet error!\n"},
      {"one record of one byte of frame", RawRecord(1), 1, nullptr},
      {"kind 9 ends the batch", Concat({RawRecord(40), RawRecord(40, 9), RawRecord(40)}), 1, nullptr},
      {"total length not frame + 21", Concat({[] { auto r = RawRecord(40); StoreLe32(r.data(), 60); return r; }(),
                                              RawRecord(40)}),
       0, "packet size error!\n"},
      {"wrapping frame length", wrapping, 0, "packet size error!\n"},
      {"record longer than what is left", [] { auto r = RawRecord(100); r.resize(80); return r; }(), 0, nullptr},
      {"a record longer than a slot is dropped, the next one kept",
       Concat({RawRecord(kSlotRecordCapacity - 20), RawRecord(60), RawRecord(1791)}), 2, nullptr},
      {"trailing bytes under a record are left", Concat({RawRecord(30), std::vector<uint8_t>(21, 7)}), 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PacketPool fresh;
    // Clear also resets the repeat suppression, so a case logs its line even when an earlier case
    // logged the same text.
    log.Clear();
    std::vector<uint8_t> batch = c.batch;
    SplitBatch(fresh, batch);
    EXPECT_EQ(fresh.Counters().recordsQueued.load(), c.queued);
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log));
    } else {
      EXPECT_TRUE(log.Empty());
    }
  }
}

TEST_F(PoolTest, SplitPreparesEachRecordAndWakesTheHandler) {
  // RawRecord sets the flag word to 0x55 and byte 20 to 0x77; the split clears the flag and masks
  // byte 20.
  auto batch = Concat({RawRecord(40), RawRecord(50, kKindPortMap)});
  SplitBatch(pool, batch);
  ASSERT_EQ(FullSlots(), (std::vector<int>{0, 1}));
  EXPECT_TRUE(pool.Ready().IsSet());
  PacketRecord first = pool.View(0);
  EXPECT_EQ(first.Flag(), 0u);
  EXPECT_EQ(first.Data()[20], 0x77 & kOffloadBits) << "only the capture's offload bits are kept";
  // Expected even though RawRecord filled that byte with 0xAB.
  EXPECT_EQ(first.Data()[kRecordEtherType], 0x08);
  EXPECT_EQ(first.FrameLength(), 40u);
  EXPECT_EQ(pool.View(1).Kind(), kKindPortMap);
  EXPECT_EQ(pool.View(1).Data()[kRecordHeaderSize + 49], 0xAB) << "the whole frame is copied";
}

TEST_F(PoolTest, FullPoolLosesRecordsButStillWakes) {
  // With every slot full, all three records are lost and counted, yet Ready is still set.
  for (int i = 0; i < kPoolSlots; ++i) pool.MarkFull(i);
  auto batch = Concat({RawRecord(40), RawRecord(40), RawRecord(40)});
  SplitBatch(pool, batch);
  EXPECT_EQ(pool.Counters().poolFull.load(), 3u);
  EXPECT_TRUE(pool.Ready().IsSet());
  pool.MarkFree(7);
  // Only freed slot 7 takes a record, so one is queued and two more are lost: 3 + 2 = 5.
  SplitBatch(pool, batch);
  EXPECT_EQ(pool.Counters().recordsQueued.load(), 1u);
  EXPECT_EQ(pool.Counters().poolFull.load(), 5u);
}

TEST(PacketReadyEventTest, ManualResetEvent) {
  PacketReadyEvent event;
  EXPECT_FALSE(event.Wait(0));
  event.Set();
  // A second Set has no further effect.
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0)) << "manual reset: stays set until reset";
  event.Reset();
  EXPECT_FALSE(event.Wait(0));

  // A waiter on another thread is woken by Set, long before its time-out.
  std::thread setter([&] { event.Set(); });
  EXPECT_TRUE(event.Wait(60000));
  setter.join();
}

TEST_F(PoolTest, ReadThreadFillsThePoolAndCountsBytes) {
  FakeDriverLink driver;
  std::atomic<uint32_t> running{1};
  // The fake driver drops the run flag once its queued batches are drained, which is what makes
  // RunReadThread return.
  driver.stopWhenDrained = &running;
  auto first = Concat({RawRecord(40), RawRecord(60)});
  auto second = RawRecord(100);
  driver.QueueBatch(first);
  driver.QueueBatch(second);
  RunReadThread(driver, pool, running);
  EXPECT_EQ(running.load(), 0u);
  EXPECT_EQ(FullSlots(), (std::vector<int>{0, 1, 2}));
  // Whole batch sizes are counted, headers included: (61 + 81) + 121 = 263 bytes.
  EXPECT_EQ(driver.Traffic().bytesReceived.load(), first.size() + second.size());
  EXPECT_TRUE(log.Contains("Nat read thread exit!"));
}

}  // namespace
}  // namespace zr::nat
