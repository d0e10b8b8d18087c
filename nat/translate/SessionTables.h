// The three session tables of the engine (TCP, UDP, ICMP) with their hash
// indexes, slot allocation, expiry, per-line counters and traffic meters.
//
// The position of a session in its table is its translation: each table is
// cut into one equal range per WAN line, the line of index i is
// i / perLine and its translated port (ICMP: identifier) is
// 50000 + i mod perLine. Outbound packets find their session through a hash
// index keyed by the LAN side; inbound packets need no search at all.
//
// Only the packet handle thread writes the tables. The diagnostic console
// reads states, addresses, ports and counters from the main loop thread
// without a lock; those fields are relaxed atomics, so a reading is at worst
// momentarily stale, never torn.
//
// Memory is allocated once, when the tables are built: the sessions, the
// 5120 buckets of each index and a pool of key nodes of fixed capacity. A
// new session takes one node from the pool; the pool running dry is the
// "exhausted memory" result of the creators.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "nat/core/DriverLink.h"
#include "nat/core/PacketHandlers.h"
#include "nat/core/PacketInfo.h"

namespace zr::nat {

struct ScheduleClock;

// A field that another thread may read while the handle thread writes it.
// Relaxed order: the readers only display what they see.
template <class T>
class Relaxed {
 public:
  Relaxed(T value = T{}) : value_(value) {}
  Relaxed(const Relaxed&) = delete;
  Relaxed& operator=(const Relaxed&) = delete;
  operator T() const { return value_.load(std::memory_order_relaxed); }
  Relaxed& operator=(T value) {
    value_.store(value, std::memory_order_relaxed);
    return *this;
  }

 private:
  std::atomic<T> value_;
};

enum SessionState : uint8_t { SESSION_FREE = 0, SESSION_IN_USE = 2 };

inline constexpr int kSessionProtocols = 3;  // indexed by ProtocolKind
inline constexpr uint32_t kTcpSessionsPerLine = 10000;
inline constexpr uint32_t kUdpSessionsPerLine = 2000;
inline constexpr uint32_t kIcmpSessionsPerLine = 1000;
inline constexpr uint16_t kTranslatedBase = 50000;
inline constexpr uint32_t kBucketCount = 5120;
// A TCP session that has only sent a SYN, or has seen FIN or RST, lives this
// long; established ones live TcpTime.
inline constexpr uint32_t kShortTcpMs = 10000;

// One translated conversation. Addresses are numeric (a.b.c.d is
// a<<24|b<<16|c<<8|d) and ports host order; they are turned into wire
// order only where a packet is written.
struct NatSession {
  uint32_t keyNode;              // this session's node in the key pool
  uint16_t bucket;               // the bucket whose chain holds keyNode
  Relaxed<uint8_t> state;        // SessionState
  uint8_t dnsRelay;              // carries queries to the relayed DNS address
  uint32_t lanAdapter;           // adapter of the creating LAN packet; replies go back through it
  MacAddress lanMac;             // Ethernet source of that packet; replies are addressed to it
  Relaxed<uint16_t> lanPort;     // TCP, UDP
  uint32_t expiry;               // tick after which the slot may be reclaimed
  Relaxed<uint32_t> remoteIp;
  Relaxed<uint32_t> lanIp;
  Relaxed<uint16_t> remotePort;  // TCP, UDP
  uint16_t lanIcmpId;            // ICMP: the LAN host's own identifier
  // FTP PORT rewriting: bytes added to the LAN host's stream. Segments
  // after the last rewritten command (seqCorrectionPos, the LAN host's own
  // numbering) are shifted by seqDelta, the ones up to it by
  // seqDeltaBefore, so a retransmitted command or an earlier segment keeps
  // the shift it had.
  int32_t seqDelta;
  int32_t seqDeltaBefore;
  uint32_t seqCorrectionPos;
  // TCP: the MSS each end announced in its SYN as it left the engine (0:
  // no SYN seen yet), which bounds the segments of the aggregates sent
  // towards that end.
  uint16_t lanMss, remoteMss;
  // Traffic meters; the traffic report reads them from the main loop.
  Relaxed<uint8_t> outMinute, outSecond, inMinute, inSecond;  // traffic window starts
  Relaxed<uint32_t> outBytesPrev, inBytesPrev, outBytesCur, inBytesCur;

  void Clear();
};

// Chains are circular and doubly linked through 32-bit references: a node's
// index in the pool, or a bucket with kBucketRef set.
struct ChainLink {
  uint32_t next, prev;
};
struct SessionKeyNode : ChainLink {
  uint32_t key1;          // LAN host address
  uint32_t key2;          // TCP, UDP: LAN host port; ICMP: remote address
  uint32_t sessionIndex;
};
struct SessionBucket : ChainLink {
  Relaxed<uint32_t> nodeCount;
};

// Results of AllocateSessionSlot besides an index.
inline constexpr int32_t SLOTS_EXHAUSTED = -1;
inline constexpr int32_t NO_LINE = -2;

struct SlotAllocation {
  int32_t index;  // or SLOTS_EXHAUSTED, NO_LINE
  int line;       // the line the slot belongs to (when index >= 0)
};

struct SessionLookup {
  bool found;
  uint32_t index;   // when found
  uint32_t bucket;  // always: where a new key is linked
};

class SessionTable {
 public:
  static constexpr uint32_t kNoNode = 0xFFFFFFFFu;
  static constexpr uint32_t kBucketRef = 0x80000000u;

  static constexpr uint32_t PerLineOf(ProtocolKind protocol) {
    return protocol == kProtoTcp ? kTcpSessionsPerLine : protocol == kProtoUdp ? kUdpSessionsPerLine : kIcmpSessionsPerLine;
  }

  // nodeCapacity 0: one node per session (the pool then cannot run dry
  // while the tables are consistent).
  explicit SessionTable(ProtocolKind protocol, uint32_t nodeCapacity = 0);

  ProtocolKind Protocol() const { return protocol_; }
  uint32_t PerLine() const { return perLine_; }
  uint32_t Size() const { return perLine_ * kMaxLines; }
  NatSession& At(uint32_t index) { return sessions_[index]; }
  const NatSession& At(uint32_t index) const { return sessions_[index]; }

  // Divisions by the three constants, which the compiler turns into
  // multiplications: these run for every packet.
  int SessionLine(uint32_t index) const {
    switch (protocol_) {
      case kProtoTcp:
        return static_cast<int>(index / kTcpSessionsPerLine);
      case kProtoUdp:
        return static_cast<int>(index / kUdpSessionsPerLine);
      default:
        return static_cast<int>(index / kIcmpSessionsPerLine);
    }
  }
  uint16_t TranslatedValue(uint32_t index) const {
    return static_cast<uint16_t>(kTranslatedBase + index - static_cast<uint32_t>(SessionLine(index)) * perLine_);
  }
  // The index a translated value names on a line; false outside the range.
  bool SessionIndexFor(int line, uint16_t value, uint32_t& index) const;

  static uint32_t BucketOf(uint32_t key1, uint32_t key2) { return ((key1 << 16) + key2) % kBucketCount; }
  SessionLookup LookupSession(uint32_t key1, uint32_t key2) const;
  // Links a node for a session into the bucket LookupSession returned;
  // false when the node pool is exhausted.
  bool LinkSessionKey(uint32_t bucket, uint32_t key1, uint32_t key2, uint32_t index);

  // The round-robin scan of one line's range: a free slot is taken (and
  // counted), an expired one is reclaimed on the spot (it stays counted).
  // SLOTS_EXHAUSTED when neither is found. The caller fills the session
  // and links its key, or gives the slot back with AbandonSlot.
  int32_t AllocateInLine(int line, uint32_t now);
  // A slot that AllocateInLine handed out but that could not be set up: it
  // is still free and stops being counted.
  void AbandonSlot(uint32_t index);
  // The one way a session ends.
  void FreeSession(uint32_t index);
  // count slots of the idle sweep from the table's own cursor.
  void SweepStep(uint32_t now, int count);
  void FlushLine(int line);
  // Every key node released, every session cleared, counters 0; the
  // allocation cursors stay where they are.
  void Reset();

  int32_t LineSessionCount(int line) const { return lineSessionCount_[line]; }
  int32_t TotalSessionCount() const;
  // A slot the allocation at `now` could hand out: free, or expired.
  bool LineHasFreeSlot(int line, uint32_t now) const;
  uint32_t BucketNodeCount(uint32_t bucket) const { return buckets_[bucket].nodeCount; }
  uint32_t FreeNodes() const { return freeNodes_; }
  uint32_t AllocCursor(int line) const { return allocCursor_[line]; }

 private:
  ChainLink& LinkAt(uint32_t ref) {
    return (ref & kBucketRef) ? static_cast<ChainLink&>(buckets_[ref & ~kBucketRef]) : nodes_[ref];
  }
  void ReleaseKey(NatSession& session);
  void ResetIndex();

  ProtocolKind protocol_;
  uint32_t perLine_;
  uint32_t nodeCapacity_;
  std::unique_ptr<NatSession[]> sessions_;
  std::unique_ptr<SessionKeyNode[]> nodes_;
  std::unique_ptr<SessionBucket[]> buckets_;
  uint32_t freeNode_ = kNoNode;  // head of the free list (through next)
  uint32_t freeNodes_ = 0;
  std::array<Relaxed<int32_t>, kMaxLines> lineSessionCount_{};
  std::array<uint32_t, kMaxLines> allocCursor_{};
  uint32_t sweepCursor_ = 0;
};

// The three tables with the line selection they ask for a new session.
class SessionTables final : public SessionOccupancy {
 public:
  // node capacities 0: one node per session.
  explicit SessionTables(DriverLink& driver, uint32_t tcpNodes = 0, uint32_t udpNodes = 0, uint32_t icmpNodes = 0);

  SessionTable& Table(ProtocolKind p) { return *tables_[p]; }
  const SessionTable& Table(ProtocolKind p) const { return *tables_[p]; }
  SessionTable& Tcp() { return tcp_; }
  SessionTable& Udp() { return udp_; }
  SessionTable& Icmp() { return icmp_; }
  const SessionTable& Tcp() const { return tcp_; }
  const SessionTable& Udp() const { return udp_; }
  const SessionTable& Icmp() const { return icmp_; }

  // A slot for a new session. line -1: the line comes from SelectLine
  // (NO_LINE when it has none); TCP may name the line (FTP data sessions
  // share their control session's line).
  SlotAllocation AllocateSessionSlot(ProtocolKind protocol, int line, uint32_t now);
  // One step of the idle expiry: 10 TCP slots, 1 UDP, 1 ICMP.
  void SweepIdle(uint32_t now);
  void FlushLineSessions(int line);
  void ResetTcpSessions() { tcp_.Reset(); }
  // Every table back to empty (the start of a run).
  void ResetAll();

  int32_t LineSessionCount(int kind, int line) const override;
  bool LineHasFreeSession(int kind, int line) const override;

 private:
  DriverLink& driver_;
  SessionTable tcp_;
  SessionTable udp_;
  SessionTable icmp_;
  std::array<SessionTable*, kSessionProtocols> tables_;
  uint32_t selectNow_ = 0;  // the tick of the allocation that asks SelectLine
};

// Fills a session that a creator has just been given; the window starts are
// the clock's minute and second and outBytesCur the creating packet's IP
// total length.
struct SessionStart {
  uint32_t remoteIp = 0, lanIp = 0;
  uint16_t remotePort = 0, lanPort = 0, lanIcmpId = 0;
  uint32_t lanAdapter = 0;
  MacAddress lanMac{};
  uint32_t expiry = 0;
  uint8_t dnsRelay = 0;
  uint32_t ipTotalLength = 0;
};
void StartSession(NatSession& session, const SessionStart& start, const ScheduleClock& clock);

// The traffic meters: two-second windows measured on the schedule clock.
void MeterOutbound(NatSession& session, uint32_t ipTotalLength, const ScheduleClock& clock);
void MeterInbound(NatSession& session, uint32_t ipTotalLength, const ScheduleClock& clock);

}  // namespace zr::nat
