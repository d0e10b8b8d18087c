/*
 * Implements the per-protocol session tables and the front that drives all three. Each table holds
 * kMaxLines contiguous blocks of perLine_ session slots, a pool of key nodes on a singly linked
 * free list, and kBucketCount buckets whose doubly linked chains run through those nodes; a ref
 * carrying kBucketRef names a bucket head. Slots are handed out round-robin from a per-line cursor
 * and reclaimed when expired, either at allocation or by the step-wise sweep, and freeing a slot
 * always releases its key node. lineSessionCount_ rises in AllocateInLine and falls in FreeSession
 * and AbandonSlot. Traffic is metered per session in short windows on the schedule clock.
 */
#include "nat/translate/SessionTables.h"

#include <cstdlib>

#include "nat/core/NatSettings.h"
#include "platform/clock/Clock.h"

namespace zr::nat {

// Resets keyNode without returning its node to the pool; both callers rebuild the whole index with
// ResetIndex right after.
void NatSession::Clear() {
  keyNode = SessionTable::kNoNode;
  bucket = 0;
  state = SESSION_FREE;
  dnsRelay = 0;
  lanAdapter = 0;
  lanMac = {};
  lanPort = 0;
  expiry = 0;
  remoteIp = 0;
  lanIp = 0;
  remotePort = 0;
  lanIcmpId = 0;
  seqDelta = 0;
  seqDeltaBefore = 0;
  seqCorrectionPos = 0;
  outMinute = 0;
  outSecond = 0;
  inMinute = 0;
  inSecond = 0;
  outBytesPrev = 0;
  inBytesPrev = 0;
  outBytesCur = 0;
  inBytesCur = 0;
  lanMss = remoteMss = 0;
}

// A node capacity of 0 means one key node per session slot.
SessionTable::SessionTable(ProtocolKind protocol, uint32_t nodeCapacity)
    : protocol_(protocol),
      perLine_(PerLineOf(protocol)),
      nodeCapacity_(nodeCapacity == 0 ? PerLineOf(protocol) * kMaxLines : nodeCapacity),
      sessions_(new NatSession[PerLineOf(protocol) * kMaxLines]),
      nodes_(new SessionKeyNode[nodeCapacity_]),
      buckets_(new SessionBucket[kBucketCount]) {
  // The cursor starts on the line's first slot; since allocation steps before it looks, that slot
  // is handed out last.
  for (int line = 0; line < kMaxLines; ++line) allocCursor_[line] = static_cast<uint32_t>(line) * perLine_;
  for (uint32_t i = 0; i < Size(); ++i) sessions_[i].Clear();
  ResetIndex();
}

void SessionTable::ResetIndex() {
  for (uint32_t b = 0; b < kBucketCount; ++b) {
    // An empty chain points to its own bucket head both ways: bucket 5 gets next = prev = 5 |
    // kBucketRef.
    buckets_[b].next = buckets_[b].prev = b | kBucketRef;
    buckets_[b].nodeCount = 0;
  }
  // The free list threads every node in order, 0 to 1 to the last, then kNoNode.
  for (uint32_t n = 0; n < nodeCapacity_; ++n) nodes_[n].next = n + 1 < nodeCapacity_ ? n + 1 : kNoNode;
  freeNode_ = nodeCapacity_ > 0 ? 0 : kNoNode;
  freeNodes_ = nodeCapacity_;
  for (auto& count : lineSessionCount_) count = 0;
}

void SessionTable::Reset() {
  for (uint32_t i = 0; i < Size(); ++i) sessions_[i].Clear();
  ResetIndex();
}

bool SessionTable::SessionIndexFor(int line, uint16_t value, uint32_t& index) const {
  if (line < 0 || line >= kMaxLines || value < kTranslatedBase || static_cast<uint32_t>(value - kTranslatedBase) >= perLine_) {
    return false;
  }
  index = static_cast<uint32_t>(line) * perLine_ + (value - kTranslatedBase);
  return true;
}

SessionLookup SessionTable::LookupSession(uint32_t key1, uint32_t key2) const {
  const uint32_t bucket = BucketOf(key1, key2);
  const uint32_t head = bucket | kBucketRef;
  // The walk ends on returning to the head ref; the bucket comes back even on a miss so the caller
  // can link into it.
  for (uint32_t ref = buckets_[bucket].next; ref != head; ref = nodes_[ref].next) {
    const SessionKeyNode& node = nodes_[ref];
    if (node.key1 == key1 && node.key2 == key2) return {true, node.sessionIndex, bucket};
  }
  return {false, 0, bucket};
}

bool SessionTable::LinkSessionKey(uint32_t bucket, uint32_t key1, uint32_t key2, uint32_t index) {
  // With the node pool used up nothing changes and false is returned; the session slot is not
  // touched.
  if (freeNode_ == kNoNode) return false;
  const uint32_t ref = freeNode_;
  SessionKeyNode& node = nodes_[ref];
  freeNode_ = node.next;
  --freeNodes_;
  node.key1 = key1;
  node.key2 = key2;
  node.sessionIndex = index;
  // At the head of the chain, right after the bucket.
  SessionBucket& head = buckets_[bucket];
  node.prev = bucket | kBucketRef;
  node.next = head.next;
  // LinkAt takes a ref that may name a bucket head, so linking into an empty chain updates the
  // bucket's own prev.
  LinkAt(head.next).prev = ref;
  head.next = ref;
  head.nodeCount = head.nodeCount + 1;
  // The session keeps its node and bucket so ReleaseKey can unlink it without searching the chain.
  sessions_[index].keyNode = ref;
  sessions_[index].bucket = static_cast<uint16_t>(bucket);
  return true;
}

void SessionTable::ReleaseKey(NatSession& session) {
  const uint32_t ref = session.keyNode;
  // A session with no key node is skipped, so releasing twice does nothing.
  if (ref == kNoNode) return;
  SessionKeyNode& node = nodes_[ref];
  LinkAt(node.prev).next = node.next;
  LinkAt(node.next).prev = node.prev;
  SessionBucket& bucket = buckets_[session.bucket];
  bucket.nodeCount = bucket.nodeCount - 1;
  node.next = freeNode_;
  freeNode_ = ref;
  ++freeNodes_;
  session.keyNode = kNoNode;
}

void SessionTable::FreeSession(uint32_t index) {
  NatSession& session = sessions_[index];
  // Freeing a free slot does nothing, which keeps the line counter from dropping twice.
  if (session.state == SESSION_FREE) return;
  session.state = SESSION_FREE;
  session.seqDelta = 0;
  session.seqDeltaBefore = 0;
  session.dnsRelay = 0;
  ReleaseKey(session);
  const int line = SessionLine(index);
  lineSessionCount_[line] = lineSessionCount_[line] - 1;
}

// line must be 0 to kMaxLines-1, which AllocateSessionSlot checks.
int32_t SessionTable::AllocateInLine(int line, uint32_t now) {
  const uint32_t first = static_cast<uint32_t>(line) * perLine_;
  const uint32_t end = first + perLine_;
  uint32_t i = allocCursor_[line];
  for (uint32_t step = 0; step < perLine_; ++step) {
    // Wraps at the block's end, so each slot is looked at once at most, starting after the last
    // one handed out.
    i = i + 1 < end ? i + 1 : first;
    NatSession& session = sessions_[i];
    if (session.state == SESSION_FREE) {
      allocCursor_[line] = i;
      // The slot stays SESSION_FREE until StartSession; a caller that gives it up calls
      // AbandonSlot to undo this count.
      lineSessionCount_[line] = lineSessionCount_[line] + 1;
      return static_cast<int32_t>(i);
    }
    // Expired but not yet swept: reclaimed here. It stays counted, since
    // the caller puts it to use at once.
    if (TickBefore(session.expiry, now)) {
      session.state = SESSION_FREE;
      session.seqDelta = 0;
      session.seqDeltaBefore = 0;
      session.dnsRelay = 0;
      ReleaseKey(session);
      allocCursor_[line] = i;
      return static_cast<int32_t>(i);
    }
  }
  return SLOTS_EXHAUSTED;
}

// Acts only on a slot still free, that is handed out but never started.
void SessionTable::AbandonSlot(uint32_t index) {
  NatSession& session = sessions_[index];
  if (session.state != SESSION_FREE) return;
  const int line = SessionLine(index);
  lineSessionCount_[line] = lineSessionCount_[line] - 1;
}

void SessionTable::SweepStep(uint32_t now, int count) {
  for (int k = 0; k < count; ++k) {
    // The modulo wraps the cursor, so the sweep runs across all lines' blocks in turn, count slots
    // per call.
    sweepCursor_ %= Size();
    NatSession& session = sessions_[sweepCursor_];
    // Slots handed out but not yet started are still free and are left alone.
    if (session.state == SESSION_IN_USE && TickBefore(session.expiry, now)) FreeSession(sweepCursor_);
    ++sweepCursor_;
  }
}

void SessionTable::FlushLine(int line) {
  const uint32_t first = static_cast<uint32_t>(line) * perLine_;
  for (uint32_t i = first; i < first + perLine_; ++i) {
    if (sessions_[i].state == SESSION_IN_USE) FreeSession(i);
  }
}

// Counts slots handed out, including those not yet started.
int32_t SessionTable::TotalSessionCount() const {
  int32_t total = 0;
  for (const auto& count : lineSessionCount_) total += count;
  return total;
}

bool SessionTable::LineHasFreeSlot(int line, uint32_t now) const {
  // The allocation's own scan: from just after the cursor, where the slot
  // it hands out next usually is, so the answer rarely costs more than a
  // look or two. An expired session counts as room, since the allocation
  // reclaims it; a line whose range only the idle sweep has not yet
  // cleared is not full.
  const uint32_t first = static_cast<uint32_t>(line) * perLine_;
  const uint32_t end = first + perLine_;
  uint32_t i = allocCursor_[line];
  for (uint32_t step = 0; step < perLine_; ++step) {
    i = i + 1 < end ? i + 1 : first;
    const NatSession& session = sessions_[i];
    // Neither the cursor nor any session changes here.
    if (session.state == SESSION_FREE || TickBefore(session.expiry, now)) return true;
  }
  return false;
}

// tables_ lists TCP, UDP, ICMP in ProtocolKind order, so tables_[protocol] and tables_[kind - 1]
// reach the matching table.
SessionTables::SessionTables(DriverLink& driver, uint32_t tcpNodes, uint32_t udpNodes, uint32_t icmpNodes)
    : driver_(driver),
      tcp_(kProtoTcp, tcpNodes),
      udp_(kProtoUdp, udpNodes),
      icmp_(kProtoIcmp, icmpNodes),
      tables_{&tcp_, &udp_, &icmp_} {}

SlotAllocation SessionTables::AllocateSessionSlot(ProtocolKind protocol, int line, uint32_t now) {
  if (line < 0) {
    // The line selection asks which lines have room at this moment.
    selectNow_ = now;
    // Line kinds are 1 TCP, 2 UDP, 3 ICMP.
    line = driver_.SelectLine(static_cast<int>(protocol) + 1);
    if (line < 0 || line >= kMaxLines) return {NO_LINE, -1};
  } else if (line >= kMaxLines) {
    return {NO_LINE, -1};
  }
  // The allocation may still give SLOTS_EXHAUSTED, returned together with the chosen line.
  return {tables_[protocol]->AllocateInLine(line, now), line};
}

void SessionTables::SweepIdle(uint32_t now) {
  // TCP sweeps ten slots per call, UDP and ICMP one each.
  tcp_.SweepStep(now, 10);
  udp_.SweepStep(now, 1);
  icmp_.SweepStep(now, 1);
}

void SessionTables::FlushLineSessions(int line) {
  if (line < 0 || line >= kMaxLines) return;
  for (SessionTable* table : tables_) table->FlushLine(line);
}

void SessionTables::ResetAll() {
  for (SessionTable* table : tables_) table->Reset();
}

int32_t SessionTables::LineSessionCount(int kind, int line) const {
  if (kind < kLineTcp || kind > kLineIcmp || line < 0 || line >= kMaxLines) return 0;
  return tables_[kind - 1]->LineSessionCount(line);
}

bool SessionTables::LineHasFreeSession(int kind, int line) const {
  if (kind < kLineTcp || kind > kLineIcmp || line < 0 || line >= kMaxLines) return false;
  // selectNow_ is the time the latest line selection began; outside a selection it may be old.
  return tables_[kind - 1]->LineHasFreeSlot(line, selectNow_);
}

// Sequence deltas, MSS values and both meters start fresh; the opening packet counts as the first
// outbound bytes, and the state turns in use last.
void StartSession(NatSession& s, const SessionStart& start, const ScheduleClock& clock) {
  s.remoteIp = start.remoteIp;
  s.lanIp = start.lanIp;
  s.remotePort = start.remotePort;
  s.lanPort = start.lanPort;
  s.lanIcmpId = start.lanIcmpId;
  s.lanAdapter = start.lanAdapter;
  s.lanMac = start.lanMac;
  s.expiry = start.expiry;
  s.dnsRelay = start.dnsRelay;
  s.seqDelta = 0;
  s.seqDeltaBefore = 0;
  s.seqCorrectionPos = 0;
  s.lanMss = s.remoteMss = 0;
  const auto minute = static_cast<uint8_t>(clock.minute.load(std::memory_order_relaxed));
  const auto second = static_cast<uint8_t>(clock.second.load(std::memory_order_relaxed));
  s.outMinute = minute;
  s.inMinute = minute;
  s.outSecond = second;
  s.inSecond = second;
  s.outBytesCur = start.ipTotalLength;
  s.outBytesPrev = 0;
  s.inBytesPrev = 0;
  s.inBytesCur = 0;
  s.state = SESSION_IN_USE;
}

namespace {
void Meter(Relaxed<uint8_t>& startMinute, Relaxed<uint8_t>& startSecond, Relaxed<uint32_t>& bytesPrev,
           Relaxed<uint32_t>& bytesCur, uint32_t length, const ScheduleClock& clock) {
  // Seconds into the hour, 0 to 3599.
  const int now = clock.minute.load(std::memory_order_relaxed) * 60 + clock.second.load(std::memory_order_relaxed);
  // A window that began before the hour turned looks far away: the
  // distance is taken without regard to the hour.
  const int elapsed = std::abs(now - (static_cast<uint8_t>(startMinute) * 60 + static_cast<uint8_t>(startSecond)));
  int advance = 0;
  // Up to 2 s adds to the current window; 3-4 s makes it the previous one and moves the start 2 s;
  // beyond that both restart and the start moves 4 s, not to now. From 10:58, a packet at 11:01
  // gives 3, so the start becomes 11:00.
  if (elapsed <= 2) {
    bytesCur = bytesCur + length;
  } else if (elapsed <= 4) {
    bytesPrev = static_cast<uint32_t>(bytesCur);
    bytesCur = length;
    advance = 2;
  } else {
    bytesPrev = 0;
    bytesCur = length;
    advance = 4;
  }
  if (advance == 0) return;
  // The step is only 2 or 4 seconds, so at most one minute carries, and minute 59 wraps to 0.
  int second = static_cast<uint8_t>(startSecond) + advance;
  if (second >= 60) {
    second -= 60;
    int minute = static_cast<uint8_t>(startMinute) + 1;
    if (minute >= 60) minute -= 60;
    startMinute = static_cast<uint8_t>(minute);
  }
  startSecond = static_cast<uint8_t>(second);
}
}  // namespace

void MeterOutbound(NatSession& s, uint32_t length, const ScheduleClock& clock) {
  Meter(s.outMinute, s.outSecond, s.outBytesPrev, s.outBytesCur, length, clock);
}

void MeterInbound(NatSession& s, uint32_t length, const ScheduleClock& clock) {
  Meter(s.inMinute, s.inSecond, s.inBytesPrev, s.inBytesCur, length, clock);
}

}  // namespace zr::nat
