// Dispatch: what the packet handle thread does with each record it takes
// from the pool. It tells line traffic from LAN traffic, hands packets for
// this host's own line addresses back to the host, checks that the IPv4
// header and the transport header the handlers read are really there, fills
// the PacketInfo and calls the handler of the (direction, kind, protocol)
// cell. Later fragments of a datagram get the PacketInfo of its first
// fragment from the fragment cache.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "nat/core/PacketHandlers.h"
#include "nat/core/PacketInfo.h"
#include "nat/core/PacketRecord.h"

namespace zr {
class Clock;
}

namespace zr::nat {

class DriverLink;

// The PacketInfo of the first fragments seen, by source address and IP
// identification: 137 buckets over a fixed pool of nodes, so a first
// fragment costs no allocation either. Emptied whenever a first fragment
// finds more than 100 entries.
class FragmentCache {
 public:
  static constexpr uint32_t kBuckets = 137;
  static constexpr size_t kFlushAbove = 100;
  static constexpr size_t kNodes = 128;

  FragmentCache();
  // (srcIp << 16) + the identification's two bytes read little-endian.
  static uint32_t Key(uint32_t srcIpHost, const uint8_t* ipIdBytes);
  static uint32_t Bucket(uint32_t key) { return (key >> 4) % kBuckets; }

  size_t Size() const { return size_; }
  void Clear();
  // Stores the info under the key, replacing an entry with the same key.
  void Store(uint32_t key, const PacketInfo& info);
  const PacketInfo* Find(uint32_t key) const;

 private:
  struct Node {
    int32_t next;
    uint32_t bucket;
    uint32_t key;
    PacketInfo value;
  };
  std::array<int32_t, kBuckets> heads_;
  std::array<Node, kNodes> nodes_;
  int32_t free_ = -1;
  size_t size_ = 0;
};

// Why Dispatch gave a packet no handler (0: a handler had it).
enum DispatchResult : int {
  kDispatched = 0,
  kOtherProtocol = 1,
  kNoFirstFragment = 2,
  kBadIpHeader = 3,      // shorter than its header, IHL below 5, total length beyond the frame
  kShortIcmp = 4,
  kShortTransport = 5,   // TCP or UDP header not all there
  kHandedToHost = 6,     // a LAN packet for a line's own address
  kNoHandler = 7,        // ICMP of kind 8, or a kind that is neither 7 nor 8
};

class Dispatcher {
 public:
  Dispatcher(DriverLink& driver, PacketHandlers& handlers, const Clock& clock);

  int Dispatch(PacketRecord& record);

  FragmentCache& Fragments() { return fragments_; }
  // Packets per DispatchResult since the thread started.
  uint64_t Count(DispatchResult result) const { return counts_[result].load(std::memory_order_relaxed); }

 private:
  int CallHandler(PacketRecord& record, PacketInfo& info, bool fromLine);

  DriverLink& driver_;
  PacketHandlers& handlers_;
  const Clock& clock_;
  FragmentCache fragments_;
  std::array<std::atomic<uint64_t>, 8> counts_{};
};

}  // namespace zr::nat
