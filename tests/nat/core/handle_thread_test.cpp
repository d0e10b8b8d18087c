/*
 * Tests of HandleThread, built over a fake driver link, recording handlers, a packet pool, a
 * shared run flag and a fake clock that starts at 7000. Tests fill the pool with SplitBatch and
 * call Pass(0) to run one pass on the test thread. They then check what the handlers saw, the rule
 * tables and flushes the driver got, and what was logged. Begin and End bracket a run: Begin
 * starts the translation side and loads the tables, and End stops it and clears the run flag it
 * shares with its partner thread.
 */
#include "nat/core/HandleThread.h"

#include <gtest/gtest.h>

#include "nat/core/DriverRules.h"
#include "nat/core/fake_driver_link.h"
#include "platform/clock/fake_clock.h"
#include "tests/nat/core/log_capture.h"
#include "tests/nat/core/record_builder.h"
#include "tests/nat/core/recording_handlers.h"

namespace zr::nat {
namespace {

using test::IpPacket;
using test::IpFields;
using test::Record;

// Reports every line as empty and free, so the test checks only that Begin hands this object to
// the driver.
class NoSessions final : public SessionOccupancy {
 public:
  int32_t LineSessionCount(int, int) const override { return 0; }
  bool LineHasFreeSession(int, int) const override { return true; }
};

class HandleThreadTest : public ::testing::Test {
 protected:
  // The thread is declared after the five objects it is given, so they are constructed before it;
  // moving it above them would hand it unconstructed members.
  HandleThreadTest() : thread(driver, handlers, pool, running, clock) {
    driver.Bindings().lanAdapter = 2;
    driver.Bindings().lanBoundIp = 0xC0000201;
    driver.Bindings().lanBoundMask = 0xFFFFFF00;
    driver.Bindings().lineAdapter[0] = 3;
    driver.Bindings().lineIp[0] = test::Ip("198.51.100.12");
  }
  // Taking the batch by value lets callers pass the temporaries from Concat and Record; SplitBatch
  // copies each record into a free slot and sets the pool's Ready event.
  void Put(std::vector<uint8_t> batch) { SplitBatch(pool, batch); }

  FakeDriverLink driver;
  test::RecordingHandlers handlers;
  PacketPool pool;
  // Pass takes no packets once this drops to 0, and End sets it to 0.
  std::atomic<uint32_t> running{1};
  // The idle sweep receives this time, so the first idle pass sweeps with 7000.
  FakeClock clock{7000};
  HandleThread thread;
  test::LogCapture log;
};

TEST_F(HandleThreadTest, BeginStartsTheTranslationSideAndLoadsTheTables) {
  NoSessions occupancy;
  handlers.occupancy = &occupancy;
  handlers.portMapRules[DriverRuleArrays::kTcpToExternal].push_back({8, 0, 0, 0, 0, 0, 0, 8080, 8080, 0, 65535});
  ASSERT_TRUE(thread.Begin());
  EXPECT_EQ(handlers.begins, 1);
  EXPECT_EQ(driver.Occupancy(), &occupancy) << "the line selection reads the run's session tables";
  // LAN and line ICMP, then TCP and UDP for the LAN and the line.
  EXPECT_EQ(driver.ruleTables.size(), 6u);

  // End undoes Begin: the handlers end, the driver forgets the occupancy, and the run flag drops.
  thread.End(true);
  EXPECT_EQ(handlers.ends, 1);
  EXPECT_EQ(driver.Occupancy(), nullptr);
  EXPECT_EQ(running.load(), 0u) << "its partner ends with it";
  EXPECT_TRUE(log.Contains("Nat  handle thread end!"));
}

TEST_F(HandleThreadTest, APassDispatchesEveryWaitingPacketAndFreesItsSlot) {
  IpFields udp;
  udp.protocol = 17;
  // The first record is TCP from adapter 2, so it goes to OutboundTcp; the two UDP records come
  // from adapter 3, so they go to InboundUdp.
  Put(test::Concat({Record(IpPacket(IpFields{}), 2), Record(IpPacket(udp), 3), Record(IpPacket(udp), 3)}));
  ASSERT_TRUE(pool.Ready().IsSet());
  thread.Pass(0);
  ASSERT_EQ(handlers.calls.size(), 3u);
  EXPECT_EQ(handlers.calls[0].handler, "OutboundTcp");
  EXPECT_EQ(handlers.calls[1].handler, "InboundUdp");
  EXPECT_FALSE(pool.Ready().IsSet()) << "reset when woken";
  for (int i = 0; i < kPoolSlots; ++i) ASSERT_EQ(pool.State(i), kSlotFree);
  EXPECT_TRUE(handlers.sweeps.empty()) << "no idle work while packets waited";
  EXPECT_EQ(driver.flushes, 1) << "the sends of the batch go out together";

  // Bad input costs its slot and nothing else.
  IpFields lying;
  // The IP total length claims 500 bytes more than the packet holds, so dispatch counts
  // kBadIpHeader and calls no handler.
  lying.totalLengthDelta = 500;
  Put(Record(IpPacket(lying), 2));
  thread.Pass(0);
  EXPECT_EQ(handlers.calls.size(), 3u);
  EXPECT_EQ(thread.Dispatch().Count(kBadIpHeader), 1u);
  // The first batch used slots 0 to 2, and the claim cursor moved on, so this record landed in
  // slot 3.
  EXPECT_EQ(pool.State(3), kSlotFree);
}

TEST_F(HandleThreadTest, IdlePassesSweepAndBrokenLinesAreFlushedOnce) {
  thread.Pass(0);
  ASSERT_EQ(handlers.sweeps.size(), 1u);
  EXPECT_EQ(handlers.sweeps[0], 7000u);
  EXPECT_EQ(driver.flushes, 0);

  driver.Bindings().lineBroken[2] = 1;
  clock.Advance(10);
  thread.Pass(0);
  thread.Pass(0);
  EXPECT_EQ(handlers.flushed, (std::vector<int>{2}));
  EXPECT_EQ(driver.Bindings().lineBroken[2].load(), 0u);
}

TEST_F(HandleThreadTest, ALineWithANewAddressIsFlushedAndItsTablesRebuiltWithoutARestart) {
  ASSERT_TRUE(thread.Begin());
  const size_t loaded = driver.ruleTables.size();
  // The main loop found line 1 on 198.51.100.77: its sessions go, and the
  // tables are built again against the new address.
  driver.Bindings().lineIp[0] = test::Ip("198.51.100.77");
  driver.Bindings().lineBroken[0] = 1;
  driver.RequestRuleReload();
  thread.Pass(0);
  EXPECT_EQ(handlers.flushed, (std::vector<int>{0}));
  EXPECT_EQ(handlers.reloads, 1);
  EXPECT_EQ(handlers.begins, 1) << "no new run";
  EXPECT_EQ(handlers.ends, 0);
  // A rebuild appends a whole second set of tables after the first load.
  ASSERT_EQ(driver.ruleTables.size(), 2 * loaded);
  // The line's ICMP table (the second of a load) names the new address.
  const std::vector<uint8_t>& icmp = driver.ruleTables[loaded + 1];
  ASSERT_GE(icmp.size(), kRuleTableHeader + kRuleEntrySize);
  EXPECT_EQ(IcmpRule::Decode(icmp.data() + kRuleTableHeader).address2, 0xC633644Du);

  // The first pass took the request, so this pass has nothing to rebuild.
  thread.Pass(0);
  EXPECT_EQ(handlers.reloads, 1) << "one request, one rebuild";
}

TEST_F(HandleThreadTest, AStartAnswersAnEarlierReloadRequest) {
  // Begin loads the tables from the current bindings and consumes this request, so the pass that
  // follows does no extra reload.
  driver.RequestRuleReload();
  ASSERT_TRUE(thread.Begin());
  thread.Pass(0);
  EXPECT_EQ(handlers.reloads, 0);
}

TEST_F(HandleThreadTest, StopsTakingPacketsOnceTheRunFlagDrops) {
  Put(test::Concat({Record(IpPacket(IpFields{})), Record(IpPacket(IpFields{}))}));
  // Both records sit in full slots, but with the flag at 0 the pass leaves them there.
  running = 0;
  thread.Pass(0);
  EXPECT_TRUE(handlers.calls.empty());
}

TEST_F(HandleThreadTest, RunEndsAtOnceWhenTheTranslationSideCannotStart) {
  // When the start fails, Run clears the flag and returns without calling End and without loading
  // any table.
  handlers.beginResult = false;
  thread.Run();
  EXPECT_EQ(running.load(), 0u);
  EXPECT_EQ(handlers.ends, 0);
  EXPECT_TRUE(driver.ruleTables.empty());
  EXPECT_TRUE(log.Contains("Nat handle thread (id 0x"));
}

}  // namespace
}  // namespace zr::nat
