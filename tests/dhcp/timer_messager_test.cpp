// CTimer, CMessager and CWkMessager with a clock the test moves: expiry,
// the fired flag, stale handles, the slot limits and their error codes.
#include <gtest/gtest.h>

#include "dhcp/Messager.h"
#include "dhcp/Timer.h"
#include "platform/clock/fake_clock.h"

namespace zr::dhcp {
namespace {

TEST(CTimer, TimerWithoutThreadRaisesFiredEachPeriodUntilReset) {
  FakeClock clock(1000);
  CTimer timer(clock);
  // With no target thread, each expiry raises the fired flag; id 1, period 20000 ms.
  TimerHandle h = timer.AddTimer(nullptr, 1, 20000, 0);
  // The fired flag after the clock moved ms and the timer thread made a step.
  auto firedAfter = [&](uint32_t ms) {
    clock.Advance(ms);
    timer.CountdownStep();
    // Starting at 7 proves that IsFired wrote the flag rather than leaving it as it was.
    uint32_t fired = 7;
    EXPECT_TRUE(timer.IsFired(h, fired));
    return fired;
  };
  EXPECT_EQ(firedAfter(0), 0u);
  EXPECT_EQ(firedAfter(19990), 0u);
  // The timer was added at tick 1000; 19990 then 10 more makes 20000 elapsed, so the flag rises at
  // tick 21000.
  EXPECT_EQ(firedAfter(10), 1u);
  EXPECT_EQ(firedAfter(20000), 1u) << "the flag stays until Reset, through further periods";
  ASSERT_TRUE(timer.Reset(h));
  // Reset clears the flag and restarts the period from the current tick, here 41000.
  EXPECT_EQ(firedAfter(0), 0u);
  EXPECT_EQ(firedAfter(19999), 0u) << "Reset starts a whole new period";
}

TEST(CTimer, TimerWithThreadPostsMessageAndNeverRaisesTheFlag) {
  FakeClock clock(0xFFFFFF00u);  // the tick wraps during the test
  CTimer timer(clock);
  MessageThread target("t", 8);
  // With a target thread, each expiry posts a message carrying kMsgTimer, 11 and 22 instead of
  // raising the flag.
  TimerHandle h = timer.AddTimer(&target, 11, 100, 22);
  for (int i = 0; i < 3; ++i) {
    // Three steps of 100 ms cross the 32-bit wrap: 0xFFFFFF00 is 256 below it, so the third step
    // lands at tick 44, and each period still expires.
    clock.Advance(100);
    timer.CountdownStep();
  }
  // One message per period, three in all; the queue depth of 8 holds them all.
  EXPECT_EQ(target.Pending(), 3u);
  auto m = target.Wait(0);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Message{kMsgTimer, 11, 22}));
  uint32_t fired = 9;
  ASSERT_TRUE(timer.IsFired(h, fired));
  // For a timer with a target, the flag stays 0.
  EXPECT_EQ(fired, 0u);
}

TEST(CTimer, KilledTimerIsReleasedAndItsHandleGoesStale) {
  FakeClock clock;
  CTimer timer(clock);
  TimerHandle a = timer.AddTimer(nullptr, 1, 50, 0);
  TimerHandle b = timer.AddTimer(nullptr, 2, 50, 0);
  // Kill only marks the timer; its slot stays until the timer thread's next step.
  timer.Kill(a);
  uint32_t fired = 0;
  EXPECT_TRUE(timer.IsFired(a, fired)) << "released only by the timer thread";
  // This step frees `a`, leaving only `b` in Count.
  timer.CountdownStep();
  EXPECT_EQ(timer.Count(), 1u);
  EXPECT_FALSE(timer.IsFired(a, fired));
  EXPECT_FALSE(timer.Reset(a));
  timer.Kill(a);  // harmless
  EXPECT_FALSE(timer.IsFired(kNoTimer, fired));
  EXPECT_TRUE(timer.IsFired(b, fired));
}

TEST(CTimer, ThreadCountsDownOnItsOwn) {
  SystemClock clock;
  CTimer timer(clock);
  // Start launches the counting thread on the system clock.
  ASSERT_TRUE(timer.Start());
  EXPECT_TRUE(timer.Start()) << "a second Start is a success";
  MessageThread target("t", 8);
  timer.AddTimer(&target, 5, 20, 6);
  // A 20 ms period against a wait of up to 2 s, so the thread posts well inside the bound.
  auto m = target.Wait(2000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, kMsgTimer);
  timer.Stop();
  EXPECT_FALSE(timer.Running());
}

TEST(CMessager, LengthLimitAndErrorNames) {
  FakeClock clock;
  CMessager messager(clock);
  MessageThread target("t", 8);
  // 1276 bytes, one more than the largest post.
  std::vector<uint8_t> data(1276, 0x5a);
  EXPECT_TRUE(messager.Post(&target, 0x505, data.data(), 1275));
  // A post that is too long fails with LengthTooLong and posts nothing.
  EXPECT_FALSE(messager.Post(&target, 0x505, data.data(), 1276));
  EXPECT_EQ(messager.Error(), MSG_ERR_LengthTooLong);
  EXPECT_STREQ(MessagerErrorName(messager.Error()), "MSG_ERR_LengthTooLong");

  auto m = target.Wait(0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, kMsgData);
  // lParam carries the caller's 0x505; wParam is the slot index to pass to Take.
  EXPECT_EQ(m->lParam, 0x505u);
  std::vector<uint8_t> got;
  // Take copies the slot's bytes and frees it, so taking the same index again fails with
  // MSG_ERR_Common.
  ASSERT_TRUE(messager.Take(static_cast<int>(m->wParam), got));
  EXPECT_EQ(got, std::vector<uint8_t>(1275, 0x5a));
  EXPECT_FALSE(messager.Take(static_cast<int>(m->wParam), got));
  EXPECT_EQ(messager.Error(), MSG_ERR_Common);
  // Indexes outside the slots give ERRINDEX, while an index inside them that holds nothing gives
  // Common.
  EXPECT_FALSE(messager.Take(-1, got));
  EXPECT_EQ(messager.Error(), MSG_ERR_ERRINDEX);
  EXPECT_FALSE(messager.Take(220, got));
  EXPECT_EQ(messager.Error(), MSG_ERR_ERRINDEX);
  EXPECT_FALSE(messager.Take(205, got)) << "large slots are never filled";
  EXPECT_EQ(messager.Error(), MSG_ERR_Common);
}

TEST(CMessager, SlotsRunOutAndTheCleanerFreesThemAfterTenSeconds) {
  FakeClock clock(5000);
  CMessager messager(clock);
  MessageThread target("t", 1024);
  uint8_t byte = 1;
  // 200 one-byte posts fill every slot; the 201st fails with NoBuff, although the target's queue
  // of 1024 still has room.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(messager.Post(&target, 0x505, &byte, 1)) << i;
  EXPECT_FALSE(messager.Post(&target, 0x505, &byte, 1));
  EXPECT_EQ(messager.Error(), MSG_ERR_NoBuff);

  // Four passes look at all 200 slots; none is old enough yet.
  clock.Advance(10000);
  for (int i = 0; i < 4; ++i) messager.CleanStep();
  EXPECT_EQ(messager.InUse(), 200);
  // At exactly 10000 ms old a slot is kept; one millisecond more, at tick 15001, and the four
  // passes free all 200.
  clock.Advance(1);
  for (int i = 0; i < 4; ++i) messager.CleanStep();
  EXPECT_EQ(messager.InUse(), 0);
  // A freed slot takes a new post.
  EXPECT_TRUE(messager.Post(&target, 0x506, &byte, 1));
}

TEST(CMessager, PostThatCannotReachItsThreadFreesTheSlot) {
  FakeClock clock;
  CMessager messager(clock);
  int pauses = 0;
  // The retry pause is swapped out so the test never sleeps; each pause asks for 10 ms.
  messager.SetRetryPause([&](int ms) {
    EXPECT_EQ(ms, 10);
    ++pauses;
  });
  // Queue depth 1: the first post fills it, so the second cannot be delivered.
  MessageThread full("t", 1);
  uint8_t byte = 0;
  ASSERT_TRUE(messager.Post(&full, 1, &byte, 1));
  EXPECT_FALSE(messager.Post(&full, 1, &byte, 1));
  EXPECT_EQ(messager.Error(), MSG_ERR_CANTPOST);
  EXPECT_EQ(pauses, 2) << "three attempts, two pauses";
  // The failed post's slot is freed; only the first post's slot stays in use.
  EXPECT_EQ(messager.InUse(), 1);
}

TEST(CMessager, CleanerThreadRunsBesideThePosters) {
  SystemClock clock;
  CMessager messager(clock);
  ASSERT_TRUE(messager.StartCleaner());
  MessageThread target("t", 8);
  uint8_t byte = 3;
  ASSERT_TRUE(messager.Post(&target, 1, &byte, 1));
  messager.StopCleaner();
  EXPECT_EQ(messager.InUse(), 1) << "a fresh message is not cleaned";
}

TEST(CWkMessager, SlotsErrorsAndOrder) {
  // Three slots, so Get takes indexes 0 to 2.
  CWkMessager queue(3);
  EXPECT_EQ(queue.Capacity(), 3);
  uint32_t id = 0;
  std::vector<uint8_t> data;
  // An empty slot 0 gives Common; -1 and 3 lie outside and give ERRINDEX.
  EXPECT_FALSE(queue.Get(0, id, data));
  EXPECT_EQ(queue.Error(), MSG_ERR_Common);
  EXPECT_FALSE(queue.Get(-1, id, data));
  EXPECT_EQ(queue.Error(), MSG_ERR_ERRINDEX);
  EXPECT_FALSE(queue.Get(3, id, data));
  EXPECT_EQ(queue.Error(), MSG_ERR_ERRINDEX);

  std::vector<uint8_t> big(1276);
  // 1276 bytes is too long here as well.
  EXPECT_FALSE(queue.Put(9, big.data(), big.size()));
  EXPECT_EQ(queue.Error(), MSG_ERR_LengthTooLong);
  // Three one-byte puts fill all three slots with payloads 0, 1 and 2, so a fourth fails with
  // NoBuff.
  for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(queue.Put(0x402, &i, 1));
  EXPECT_FALSE(queue.Put(0x402, big.data(), 4));
  EXPECT_EQ(queue.Error(), MSG_ERR_NoBuff);

  // Get takes by index: slot 1 holds payload 1 and is freed.
  ASSERT_TRUE(queue.Get(1, id, data));
  EXPECT_EQ(id, 0x402u);
  EXPECT_EQ(data, std::vector<uint8_t>{1});
  // The freed slot is found again after the cursor wraps.
  uint8_t seven = 7;
  ASSERT_TRUE(queue.Put(0x403, &seven, 1));
  // Slot 1 now holds the new put, 0x403.
  ASSERT_TRUE(queue.Get(1, id, data));
  EXPECT_EQ(id, 0x403u);
}

}  // namespace
}  // namespace zr::dhcp
