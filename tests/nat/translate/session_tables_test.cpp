/*
 * Exercises SessionTables and the per-protocol SessionTable: how slot indexes map to lines and
 * translated values, how a slot is allocated on the line the driver link selects, and how keys are
 * linked into hash buckets. It also covers how sessions are freed, reclaimed on expiry, swept,
 * flushed and reset, and how the two-second byte meters roll. Every line choice goes through a
 * FakeDriverLink whose selectLineResult or policy settings a test sets before allocating. Times
 * are millisecond ticks starting at 1000, and two tests cross 2^32 to check that expiry
 * comparisons survive the wrap.
 */
#include "nat/translate/SessionTables.h"

#include "nat/translate/SessionDiagnostics.h"

#include <gtest/gtest.h>

#include "nat/core/NatSettings.h"
#include "nat/core/fake_driver_link.h"

namespace zr::nat {
namespace {

class SessionTablesTest : public ::testing::Test {
 protected:
  // Takes a slot on the line and makes it an in-use session of key (k1, k2).
  uint32_t Open(ProtocolKind p, int line, uint32_t k1, uint32_t k2, uint32_t expiry) {
    SessionTable& table = tables_.Table(p);
    // Open keeps the order the tables need: take a slot, then a lookup that must miss and yields
    // the bucket, then link the key to that slot, and only then start the session.
    SlotAllocation slot = tables_.AllocateSessionSlot(p, line, now_);
    EXPECT_GE(slot.index, 0);
    SessionLookup found = table.LookupSession(k1, k2);
    EXPECT_FALSE(found.found);
    EXPECT_TRUE(table.LinkSessionKey(found.bucket, k1, k2, static_cast<uint32_t>(slot.index)));
    SessionStart start;
    start.lanIp = k1;
    // k2 is narrowed to 16 bits for lanPort; ICMP tests pass a remote address here, so only the
    // linked key keeps all 32 bits.
    start.lanPort = static_cast<uint16_t>(k2);
    start.expiry = expiry;
    StartSession(table.At(static_cast<uint32_t>(slot.index)), start, clock_);
    return static_cast<uint32_t>(slot.index);
  }

  // driver_ is declared before tables_, which is constructed from it.
  FakeDriverLink driver_;
  SessionTables tables_{driver_};
  ScheduleClock clock_;
  uint32_t now_ = 1000;
};

TEST_F(SessionTablesTest, GeometryGivesEachLineItsRangeOfPorts) {
  struct Case {
    ProtocolKind protocol;
    uint32_t index;
    int line;
    uint16_t value;
  } cases[] = {
      {kProtoTcp, 0, 0, 50000},     {kProtoTcp, 10001, 1, 50001},  {kProtoTcp, 39999, 3, 59999},
      {kProtoUdp, 2000, 1, 50000},  {kProtoUdp, 7999, 3, 51999},   {kProtoIcmp, 1000, 1, 50000},
      {kProtoIcmp, 3999, 3, 50999},
  };
  for (const Case& c : cases) {
    const SessionTable& t = tables_.Table(c.protocol);
    EXPECT_EQ(t.SessionLine(c.index), c.line) << c.index;
    EXPECT_EQ(t.TranslatedValue(c.index), c.value) << c.index;
    uint32_t back = 0;
    ASSERT_TRUE(t.SessionIndexFor(c.line, c.value, back));
    EXPECT_EQ(back, c.index);
  }
  uint32_t index = 0;
  EXPECT_FALSE(tables_.Udp().SessionIndexFor(0, 52000, index));
  EXPECT_FALSE(tables_.Tcp().SessionIndexFor(0, 49999, index));
  EXPECT_FALSE(tables_.Tcp().SessionIndexFor(4, 50000, index));
}

TEST_F(SessionTablesTest, FirstSessionOfALineTakesTheSlotAfterItsStart) {
  driver_.selectLineResult = 1;
  SlotAllocation first = tables_.AllocateSessionSlot(kProtoTcp, -1, now_);
  EXPECT_EQ(first.index, 10001);
  EXPECT_EQ(first.line, 1);
  EXPECT_EQ(tables_.LineSessionCount(kLineTcp, 1), 1);
  // Slot 10000 comes only after the cursor has wrapped.
  tables_.Tcp().AbandonSlot(static_cast<uint32_t>(first.index));
  for (uint32_t i = 0; i < kTcpSessionsPerLine - 2; ++i) Open(kProtoTcp, 1, 7, 1000 + i, now_ + 60000);
  SlotAllocation last = tables_.AllocateSessionSlot(kProtoTcp, -1, now_);
  EXPECT_EQ(last.index, 10000);
}

TEST_F(SessionTablesTest, NoLineAndAFullLine) {
  driver_.selectLineResult = -1;
  // With no line selected the allocation reports NO_LINE before any scan.
  EXPECT_EQ(tables_.AllocateSessionSlot(kProtoUdp, -1, now_).index, NO_LINE);
  // The line is chosen before the scan: a full line fails even when the
  // others have room.
  driver_.selectLineResult = 2;
  for (uint32_t i = 0; i < kIcmpSessionsPerLine; ++i) Open(kProtoIcmp, 2, 9, i, now_ + 5000);
  // SLOTS_EXHAUSTED, unlike NO_LINE, means a line was chosen but held no free slot.
  EXPECT_EQ(tables_.AllocateSessionSlot(kProtoIcmp, -1, now_).index, SLOTS_EXHAUSTED);
  EXPECT_FALSE(tables_.LineHasFreeSession(kLineIcmp, 2));
  EXPECT_TRUE(tables_.LineHasFreeSession(kLineIcmp, 0));
}

TEST_F(SessionTablesTest, ALineFullOfExpiredSessionsStillHasRoomForTheFillPolicy) {
  // Both lines' ICMP ranges used up by sessions that expire at now + 5 s
  // and that the idle sweep has not reached.
  for (uint32_t i = 0; i < kIcmpSessionsPerLine; ++i) Open(kProtoIcmp, 1, 9, i, now_ + 5000);
  // Filling in order, the selection asks the tables which line has room.
  driver_.selectByPolicy = true;
  driver_.Settings().bandwidthAssignType = 3;
  driver_.Settings().lineEnabled = {1, 1, 0, 0};
  driver_.Bindings().lineAdapter[0] = 3;
  driver_.Bindings().lineAdapter[1] = 4;
  driver_.SetOccupancy(&tables_);
  for (uint32_t i = 0; i < kIcmpSessionsPerLine; ++i) Open(kProtoIcmp, 0, 10, i, now_ + 5000);
  // At now + 1000 every session on both lines is live, so the selection itself finds no line and
  // the result is NO_LINE.
  EXPECT_EQ(tables_.AllocateSessionSlot(kProtoIcmp, -1, now_ + 1000).index, NO_LINE) << "both lines hold live sessions";
  SlotAllocation later = tables_.AllocateSessionSlot(kProtoIcmp, -1, now_ + 6000);
  EXPECT_EQ(later.line, 0) << "expired sessions are room: the first line again, in order";
  EXPECT_GE(later.index, 0);
}

TEST_F(SessionTablesTest, KeysTellLanEndpointsApart) {
  const uint32_t a = Open(kProtoTcp, 0, 0xC0000205, 4000, now_ + 1000);
  const uint32_t b = Open(kProtoTcp, 0, 0xC0000206, 4000, now_ + 1000);
  EXPECT_NE(a, b);
  SessionLookup la = tables_.Tcp().LookupSession(0xC0000205, 4000);
  ASSERT_TRUE(la.found);
  EXPECT_EQ(la.index, a);
  // ICMP keys on the remote address with all 32 bits: these two share a
  // bucket, not a session.
  const uint32_t remote = 0xCB007101;
  const uint32_t i1 = Open(kProtoIcmp, 0, 0xC0000205, remote, now_ + 1000);
  // remote and remote + kBucketCount land in one bucket, so lookup must compare the whole 32-bit
  // key to tell the two sessions apart.
  const uint32_t i2 = Open(kProtoIcmp, 0, 0xC0000205, remote + kBucketCount, now_ + 1000);
  EXPECT_NE(i1, i2);
  EXPECT_EQ(tables_.Icmp().LookupSession(0xC0000205, remote + kBucketCount).index, i2);
  EXPECT_EQ(tables_.Icmp().LookupSession(0xC0000205, remote).index, i1);
  EXPECT_EQ(tables_.Icmp().BucketNodeCount(SessionTable::BucketOf(0xC0000205, remote)), 2u);
}

TEST_F(SessionTablesTest, FreeSessionUnlinksAndUncounts) {
  const uint32_t a = Open(kProtoUdp, 0, 1, 10, now_ + 1000);
  const uint32_t b = Open(kProtoUdp, 0, 1, 10 + kBucketCount, now_ + 1000);  // same bucket
  // The reference is kept across FreeSession to check the slot's fields in place.
  NatSession& sa = tables_.Udp().At(a);
  sa.dnsRelay = 1;
  sa.seqDelta = 8;
  // Freeing clears per-session fields such as dnsRelay and seqDelta, unlinks only this key from
  // the shared bucket, and lowers the line count from 2 to 1.
  tables_.Udp().FreeSession(a);
  EXPECT_EQ(sa.state, SESSION_FREE);
  EXPECT_EQ(sa.dnsRelay, 0);
  EXPECT_EQ(sa.seqDelta, 0);
  EXPECT_FALSE(tables_.Udp().LookupSession(1, 10).found);
  EXPECT_EQ(tables_.Udp().LookupSession(1, 10 + kBucketCount).index, b);
  EXPECT_EQ(tables_.Udp().BucketNodeCount(SessionTable::BucketOf(1, 10)), 1u);
  EXPECT_EQ(tables_.LineSessionCount(kLineUdp, 0), 1);
}

TEST_F(SessionTablesTest, ExpiredSessionIsReclaimedByTheNextScanAndStaysCounted) {
  const uint32_t old = Open(kProtoUdp, 3, 1, 10, now_ + 100);
  // Fill the rest of line 3 with live sessions.
  for (uint32_t i = 1; i < kUdpSessionsPerLine; ++i) Open(kProtoUdp, 3, 2, i, now_ + 100000);
  // now becomes 1101, one millisecond past the old session's expiry of 1100.
  now_ += 101;
  SlotAllocation slot = tables_.AllocateSessionSlot(kProtoUdp, 3, now_);
  // The in-line scan reuses the expired slot and unlinks its old key, but the count stays full
  // because the slot passes straight to the new allocation.
  EXPECT_EQ(slot.index, static_cast<int32_t>(old));
  EXPECT_FALSE(tables_.Udp().LookupSession(1, 10).found);
  EXPECT_EQ(tables_.LineSessionCount(kLineUdp, 3), static_cast<int32_t>(kUdpSessionsPerLine));
  // Given back unused, it stops being counted.
  tables_.Udp().AbandonSlot(old);
  EXPECT_EQ(tables_.LineSessionCount(kLineUdp, 3), static_cast<int32_t>(kUdpSessionsPerLine) - 1);
}

TEST_F(SessionTablesTest, SweepFreesExpiredSessionsInSteps) {
  const uint32_t tcp = Open(kProtoTcp, 0, 1, 1, now_ + 10);   // index 1
  const uint32_t live = Open(kProtoTcp, 0, 1, 2, now_ + 10000);
  const uint32_t udp = Open(kProtoUdp, 0, 1, 1, now_ + 10);   // index 1
  now_ += 11;
  // SweepIdle covers a bounded range per call; the first call reaches TCP slots 0-9 but only UDP
  // slot 0, so the UDP session at index 1 waits for the second call.
  tables_.SweepIdle(now_);  // TCP 0-9, UDP 0
  EXPECT_EQ(tables_.Tcp().At(tcp).state, SESSION_FREE);
  EXPECT_EQ(tables_.Tcp().At(live).state, SESSION_IN_USE);
  EXPECT_EQ(tables_.Udp().At(udp).state, SESSION_IN_USE);
  tables_.SweepIdle(now_);  // UDP 1
  EXPECT_EQ(tables_.Udp().At(udp).state, SESSION_FREE);
}

TEST_F(SessionTablesTest, ExpiryStaysRightWhenTheTickWraps) {
  // Expiry 0xFFFFF000 + 8000 wraps to 3904 while now is 4294963200, so a plain less-than would
  // treat both sessions as long expired.
  now_ = 0xFFFFF000u;  // 4096 ms before the tick passes 2^32
  // Both expire 8 s later, after the wrap: numerically below now.
  const uint32_t tcp = Open(kProtoTcp, 0, 5, 5, now_ + 8000);
  const uint32_t udp = Open(kProtoUdp, 0, 5, 5, now_ + 8000);
  for (uint32_t i = 1; i < kUdpSessionsPerLine; ++i) Open(kProtoUdp, 0, 6, i, now_ + 100000);
  EXPECT_LT(tables_.Tcp().At(tcp).expiry, now_);

  // now wraps to 904, still 3000 ms before the expiry of 3904.
  now_ += 5000;  // past the wrap, 3 s before the expiry
  // Many sweep calls give the stepwise sweep repeated passes; none may free a session that is 3 s
  // from expiry.
  for (int i = 0; i < 8000; ++i) tables_.SweepIdle(now_);
  EXPECT_EQ(tables_.Tcp().At(tcp).state, SESSION_IN_USE);
  EXPECT_EQ(tables_.Udp().At(udp).state, SESSION_IN_USE);
  EXPECT_EQ(tables_.Udp().AllocateInLine(0, now_), SLOTS_EXHAUSTED);

  // now becomes 3905, one millisecond past 3904: the in-line scan reclaims the UDP slot and
  // sweeping frees the TCP one.
  now_ += 3001;
  EXPECT_EQ(tables_.Udp().AllocateInLine(0, now_), static_cast<int32_t>(udp));
  for (int i = 0; i < 4000; ++i) tables_.SweepIdle(now_);
  EXPECT_EQ(tables_.Tcp().At(tcp).state, SESSION_FREE);
}

TEST_F(SessionTablesTest, FlushAndResetClearWhatTheyOwn) {
  Open(kProtoTcp, 1, 1, 1, now_ + 1000);
  Open(kProtoUdp, 1, 1, 1, now_ + 1000);
  Open(kProtoIcmp, 1, 1, 1, now_ + 1000);
  const uint32_t keep = Open(kProtoTcp, 0, 2, 2, now_ + 1000);
  tables_.FlushLineSessions(1);
  // The loop relies on kLineTcp to kLineIcmp being consecutive values.
  for (int kind = kLineTcp; kind <= kLineIcmp; ++kind) EXPECT_EQ(tables_.LineSessionCount(kind, 1), 0);
  EXPECT_EQ(InUseInLineRange(tables_.Tcp(), 1), 0);
  EXPECT_EQ(tables_.Tcp().At(keep).state, SESSION_IN_USE);

  Open(kProtoUdp, 0, 3, 3, now_ + 1000);
  const uint32_t cursor = tables_.Tcp().AllocCursor(0);
  // Reset clears every TCP session and key and returns all nodes, while the allocation cursor and
  // the UDP table are left as they were.
  tables_.ResetTcpSessions();
  EXPECT_EQ(tables_.Tcp().TotalSessionCount(), 0);
  EXPECT_FALSE(tables_.Tcp().LookupSession(2, 2).found);
  EXPECT_EQ(tables_.Tcp().FreeNodes(), 4 * kTcpSessionsPerLine);
  EXPECT_EQ(tables_.Tcp().AllocCursor(0), cursor);
  EXPECT_TRUE(tables_.Udp().LookupSession(3, 3).found);
}

TEST(SessionTableNodes, AnExhaustedNodePoolRefusesTheLink) {
  // With this construction the first link succeeds and the second is refused, as the two
  // expectations show.
  SessionTable table(kProtoUdp, 1);
  SessionLookup a = table.LookupSession(1, 1);
  EXPECT_TRUE(table.LinkSessionKey(a.bucket, 1, 1, 1));
  SessionLookup b = table.LookupSession(1, 2);
  EXPECT_FALSE(table.LinkSessionKey(b.bucket, 1, 2, 2));
}

// Windows are two seconds long and tracked as minute:second within the hour, so 59:58 is second
// 3598.
TEST(SessionMeters, TwoSecondWindows) {
  ScheduleClock clock;
  clock.minute = 59;
  clock.second = 58;
  NatSession s;
  s.Clear();
  SessionStart start;
  start.ipTotalLength = 100;
  // Starting a session puts the packet's IP total length into the current window: 100 bytes.
  StartSession(s, start, clock);
  EXPECT_EQ(s.outBytesCur, 100u);

  clock.second = 59;  // 1 s: same window
  MeterOutbound(s, 50, clock);
  EXPECT_EQ(s.outBytesCur, 150u);
  // 00:01 is second 1; the distance from 3598 wraps the hour to 1 + 3600 - 3598 = 3 s, more than
  // one window.
  clock.minute = 0;  // 3 s later, past the hour: |0 - 3598| is far
  clock.second = 1;
  MeterOutbound(s, 40, clock);
  EXPECT_EQ(s.outBytesPrev, 0u);
  EXPECT_EQ(s.outBytesCur, 40u);
  // Moved two whole windows, 3598 + 4 = 3602, i.e. 00:02; a skipped window leaves nothing as
  // previous.
  EXPECT_EQ(s.outMinute, 0);  // advanced by 4 s past the hour
  EXPECT_EQ(s.outSecond, 2);

  clock.second = 5;  // 3 s after the window start
  MeterInbound(s, 10, clock);  // inbound window still starts at 59:58
  MeterOutbound(s, 30, clock);
  // 00:05 is 3 s after 00:02, so the window moves once to 00:04 and the 40 bytes become the
  // previous window.
  EXPECT_EQ(s.outBytesPrev, 40u);
  EXPECT_EQ(s.outBytesCur, 30u);
  EXPECT_EQ(s.outSecond, 4);
  // 00:15 is 11 s after 00:04, several windows on, so the previous count is dropped as well.
  clock.second = 15;  // 11 s: the previous window is gone
  MeterOutbound(s, 7, clock);
  EXPECT_EQ(s.outBytesPrev, 0u);
  EXPECT_EQ(s.outBytesCur, 7u);
  // The inbound counter keeps its own window, apart from the outbound one.
  EXPECT_EQ(s.inBytesCur, 10u);
}

}  // namespace
}  // namespace zr::nat
