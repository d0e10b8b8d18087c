/*
 * Tests a bounded, thread-safe message queue that can own one worker thread and turn descriptor
 * readiness into messages. Post appends an id and two parameters and fails when the ring is full.
 * Wait takes the oldest message, blocking up to a timeout while also polling watched descriptors.
 * A watch reports readiness once, as a message with its own id, the watch's parameter and the
 * returned events, and stays quiet until Rearm; Unwatch removes it along with any notice still
 * queued. Start runs a body on a new thread, DispatchUntilStopped loops until Stop, and Stop waits
 * a bounded time for the body to return.
 */
#include "platform/msgthread/MessageThread.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zr {
namespace {

// Ids for socket notices; the tests only need them to differ from each other and from the posted
// ids.
constexpr uint32_t kSockAccept = 0xC00;
constexpr uint32_t kSockReceive = 0xC03;
constexpr uint32_t kSockSend = 0xC04;
constexpr int kDeadlineMs = 5000;  // only reached when the code under test is broken

// Messages handed over by the worker thread, waited for with a deadline.
class Inbox {
 public:
  // Notifying under the lock means a WaitFor on another thread sees the new size when it wakes.
  void Add(const Message& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(m);
    changed_.notify_all();
  }
  // Returns false if fewer than count messages arrived within kDeadlineMs. The predicate also
  // covers spurious wakeups and messages added before the wait began.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kDeadlineMs),
                             [&] { return messages_.size() >= count; });
  }
  // Returns a copy, so callers can iterate while the worker keeps adding.
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
};

struct SocketPair {
  // The ends are nonblocking, so a read or write with nothing ready fails instead of stalling the
  // test.
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    // An end a test set to -1 is skipped, so a closed end is not closed twice.
    for (int f : fd)
      if (f >= 0) close(f);
  }
  int fd[2] = {-1, -1};
};

TEST(MessageThreadTest, MessagesComeOutInPostOrder) {
  MessageThread queue("order");
  ASSERT_TRUE(queue.IsOpen());
  // A zero timeout only polls: on an empty queue it returns no message at once.
  EXPECT_FALSE(queue.Wait(0).has_value());
  for (uint32_t i = 1; i <= 3; ++i) ASSERT_TRUE(queue.Post(0x500 + i, i, 100 + i));
  EXPECT_EQ(queue.Pending(), 3u);
  for (uint32_t i = 1; i <= 3; ++i) {
    auto m = queue.Wait(0);
    ASSERT_TRUE(m.has_value());
    // Message i was posted as id 0x500+i, wParam i and lParam 100+i, and comes back in the same
    // order.
    EXPECT_EQ(*m, (Message{0x500 + i, i, 100 + i}));
  }
  EXPECT_FALSE(queue.Wait(10).has_value());
}

TEST(MessageThreadTest, FullQueueRefusesAndRecovers) {
  // With a capacity of 3, the fourth Post fails and that message is dropped, not queued later.
  MessageThread queue("full", 3);
  EXPECT_EQ(queue.Capacity(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(queue.Post(i));
  EXPECT_FALSE(queue.Post(99));
  EXPECT_EQ(queue.Pending(), 3u);
  EXPECT_EQ(queue.Wait(0)->id, 0u);
  EXPECT_TRUE(queue.Post(3));
  // Trace: 0, 1 and 2 fill the ring, 99 is refused, Wait takes 0, and 3 goes into the freed slot,
  // so 1, 2, 3 come out in order.
  for (uint32_t i = 1; i <= 3; ++i) EXPECT_EQ(queue.Wait(0)->id, i);  // 99 is gone, the ring wrapped
}

TEST(MessageThreadTest, PostsFromOtherThreadsWakeTheLoopAndKeepTheirOrder) {
  MessageThread worker("worker");
  Inbox inbox;
  ASSERT_TRUE(worker.Start([&](MessageThread& self) {
    self.DispatchUntilStopped([&](const Message& m) { inbox.Add(m); }, 60000);  // woken, never timed out
  }));
  EXPECT_FALSE(worker.Start([](MessageThread&) {}));  // one thread at a time

  constexpr int kPerProducer = 500;
  std::vector<std::thread> producers;
  for (uint64_t p = 0; p < 2; ++p) {
    producers.emplace_back([&, p] {
      for (uint64_t i = 0; i < kPerProducer; ++i)
        while (!worker.Post(0x8014, p, i)) std::this_thread::yield();
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(inbox.WaitFor(2 * kPerProducer));
  uint64_t next[2] = {0, 0};
  for (const Message& m : inbox.Messages()) {
    ASSERT_EQ(m.id, 0x8014u);
    // The two producers' messages may interleave, but each producer's lParam values arrive as 0,
    // 1, 2 and onward; wParam picks that producer's counter.
    EXPECT_EQ(m.lParam, next[m.wParam]++);
  }
  // Stop must wake the worker out of its 60 s wait. True means the body ended within the deadline.
  EXPECT_TRUE(worker.Stop(kDeadlineMs));
  EXPECT_FALSE(worker.Running());
}

TEST(MessageThreadTest, StopWakesAWaitingLoopAndAllowsARestart) {
  MessageThread worker("stopper");
  std::atomic<int> runs{0};
  auto body = [&](MessageThread& self) {
    ++runs;
    self.DispatchUntilStopped([](const Message&) {}, 60000);
  };
  ASSERT_TRUE(worker.Start(body));
  EXPECT_TRUE(worker.Stop(kDeadlineMs));  // not 60 s: the eventfd ends the wait
  // After Stop, nothing is left pending for the owner to read.
  EXPECT_FALSE(worker.Wait(0).has_value());
  ASSERT_TRUE(worker.Start(body));
  EXPECT_TRUE(worker.Stop(kDeadlineMs));
  EXPECT_EQ(runs.load(), 2);
  EXPECT_TRUE(worker.Stop(0));  // nothing runs: nothing to wait for
}

TEST(MessageThreadTest, StopGivesUpOnABodyThatDoesNotEndInTime) {
  MessageThread worker("stubborn");
  std::atomic<bool> release{false};
  ASSERT_TRUE(worker.Start([&](MessageThread&) {
    while (!release.load()) std::this_thread::yield();
  }));
  // The body ignores the stop request, so a 20 ms Stop returns false with the thread still
  // running. A later Stop succeeds once the body returns.
  EXPECT_FALSE(worker.Stop(20));
  EXPECT_TRUE(worker.Running());
  release.store(true);
  EXPECT_TRUE(worker.Stop(kDeadlineMs));
}

TEST(MessageThreadTest, ReadinessBecomesOneMessageUntilRearmed) {
  MessageThread owner("sockets");
  SocketPair pair;
  // A nonzero WatchId means success; 0 means refusal, as for the negative descriptor at the end.
  WatchId watch = owner.Watch(pair.fd[0], POLLIN, kSockReceive, 55);
  ASSERT_NE(watch, 0u);
  EXPECT_FALSE(owner.Wait(0).has_value());  // nothing to read yet

  ASSERT_EQ(write(pair.fd[1], "abc", 3), 3);
  auto m = owner.Wait(kDeadlineMs);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id, kSockReceive);
  EXPECT_EQ(m->wParam, 55u);
  EXPECT_TRUE(m->lParam & POLLIN);
  EXPECT_FALSE(owner.Wait(0).has_value());  // still readable, but not asked again

  ASSERT_TRUE(owner.Rearm(watch));
  ASSERT_TRUE(owner.Wait(0).has_value());  // unread bytes are reported again at once
  char buffer[8];
  ASSERT_EQ(read(pair.fd[0], buffer, sizeof buffer), 3);
  // Once the bytes are read, rearming reports nothing, because the socket is no longer readable.
  ASSERT_TRUE(owner.Rearm(watch));
  EXPECT_FALSE(owner.Wait(0).has_value());

  close(pair.fd[1]);  // the console goes away
  pair.fd[1] = -1;
  m = owner.Wait(kDeadlineMs);
  ASSERT_TRUE(m.has_value());
  // The watch was rearmed after the read, so the peer's close comes through as one more message.
  EXPECT_TRUE(m->lParam & (POLLIN | POLLHUP));

  EXPECT_TRUE(owner.Unwatch(watch));
  // A second Unwatch, or a Rearm, of a removed id fails.
  EXPECT_FALSE(owner.Unwatch(watch));
  EXPECT_FALSE(owner.Rearm(watch));
  EXPECT_EQ(owner.Watch(-1, POLLIN, kSockReceive, 0), 0u);
}

TEST(MessageThreadTest, KindsOfReadinessOnOneSocketAndUnwatchDropsQueuedNotices) {
  MessageThread owner("kinds");
  SocketPair pair;
  WatchId receive = owner.Watch(pair.fd[0], POLLIN, kSockReceive, 1);
  // Two watches can share one descriptor with different events and ids.
  WatchId send = owner.Watch(pair.fd[0], POLLOUT, kSockSend, 1);
  auto m = owner.Wait(kDeadlineMs);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id, kSockSend);  // a fresh socket can be written, not read

  // A posted message is queued first; the socket's readiness found by the
  // same wait queues behind it, and Unwatch takes it back out.
  ASSERT_EQ(write(pair.fd[1], "x", 1), 1);
  ASSERT_TRUE(owner.Post(0x505));
  EXPECT_EQ(owner.Wait(0)->id, 0x505u);
  // The receive notice found during that Wait is now the only pending message.
  EXPECT_EQ(owner.Pending(), 1u);
  EXPECT_TRUE(owner.Unwatch(receive));
  EXPECT_EQ(owner.Pending(), 0u);
  EXPECT_TRUE(owner.Unwatch(send));
}

TEST(MessageThreadTest, ReadinessWaitsForRoomInAFullQueue) {
  MessageThread owner("room", 1);
  SocketPair pair;
  ASSERT_EQ(write(pair.fd[1], "x", 1), 1);
  ASSERT_TRUE(owner.Post(0x500));
  owner.Watch(pair.fd[0], POLLIN, kSockReceive, 0);
  // Taking the posted message frees the only slot. The next Wait can then queue the readiness it
  // held back.
  EXPECT_EQ(owner.Wait(0)->id, 0x500u);
  auto m = owner.Wait(0);  // not lost while the queue was full
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id, kSockReceive);
}

TEST(MessageThreadTest, WatchesAddedFromAnotherThreadWakeTheLoop) {
  MessageThread worker("listener");
  Inbox inbox;
  ASSERT_TRUE(worker.Start([&](MessageThread& self) {
    self.DispatchUntilStopped([&](const Message& m) { inbox.Add(m); }, 60000);
  }));
  SocketPair pair;
  ASSERT_EQ(write(pair.fd[1], "x", 1), 1);
  // Adding a watch from another thread must wake the worker's wait, so the already readable socket
  // is reported without waiting out the 60 s timeout.
  WatchId watch = worker.Watch(pair.fd[0], POLLIN, kSockAccept, 7);  // ready already
  ASSERT_TRUE(inbox.WaitFor(1));
  ASSERT_EQ(write(pair.fd[1], "y", 1), 1);
  // Rearming from this thread also wakes the loop, and the unread bytes produce the second notice.
  worker.Rearm(watch);
  ASSERT_TRUE(inbox.WaitFor(2));
  for (const Message& m : inbox.Messages()) EXPECT_EQ(m.id, kSockAccept);
  EXPECT_TRUE(worker.Stop(kDeadlineMs));
}

}  // namespace
}  // namespace zr
