// The packet pool between the read thread and the handle thread: 400 slots,
// each a state word and room for one packet record (1820 bytes a slot, or
// 64 KB when the capture hands over aggregates). The
// reader fills free slots and sets packetReady; the handle thread takes full
// slots, dispatches them and frees them. The state word is the only thing
// the two threads share: the reader writes it after the copy, the handle
// thread after dispatch, so neither ever touches a slot the other owns.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <cstdint>
#include <memory>
#include <span>

#include "nat/core/PacketRecord.h"

namespace zr::nat {

class DriverLink;

inline constexpr int kPoolSlots = 400;
inline constexpr size_t kPoolSlotSize = 1820;
// One read of the capture: up to 64 KB of records laid back to back (a
// capture of aggregates asks for more, DriverLink::ReadBatchSize).
inline constexpr size_t kReadBatchSize = 65536;
// How long the read thread waits for the capture before it looks at the run
// flag again; a packet wakes it at once.
inline constexpr int kReadWaitMs = 20;

enum SlotState : uint32_t { kSlotFree = 0, kSlotFull = 1 };

// A slot of the ordinary pool; a pool of aggregates lays its slots out the
// same way with a larger record.
struct PacketSlot {
  uint32_t reserved;
  std::atomic<uint32_t> state;
  uint8_t record[kSlotRecordCapacity];
};
static_assert(sizeof(PacketSlot) == kPoolSlotSize);
inline constexpr size_t kSlotHeaderSize = offsetof(PacketSlot, record);

// A manual-reset event over an eventfd: Set wakes a waiter at once, and a
// Set that finds the event already set costs no system call, so a burst of
// packets costs one wake-up.
class PacketReadyEvent {
 public:
  PacketReadyEvent();
  ~PacketReadyEvent();
  PacketReadyEvent(const PacketReadyEvent&) = delete;
  PacketReadyEvent& operator=(const PacketReadyEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  // True when the event is (or becomes) set within the time-out.
  bool Wait(int timeoutMs);

 private:
  int fd_ = -1;
  std::atomic<bool> set_{false};
};

// What the read side lost, for the log and the console.
struct PoolCounters {
  std::atomic<uint64_t> recordsQueued{0};  // copied into a slot
  std::atomic<uint64_t> poolFull{0};       // lost: no free slot
  std::atomic<uint64_t> tooLong{0};        // lost: longer than a slot
  std::atomic<uint64_t> badBatches{0};     // batches cut short by a bad record
};

class PacketPool {
 public:
  // All slots free and zeroed, each with room for a record of
  // recordCapacity bytes (kSlotRecordCapacity: 728000 bytes in all;
  // kAggregateRecordCapacity: 26 MB of address space, whose pages become
  // memory only where records reach). Allocated once per run of the packet
  // threads, never per packet.
  explicit PacketPool(size_t recordCapacity = kSlotRecordCapacity);
  ~PacketPool();
  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;

  size_t RecordCapacity() const { return capacity_; }

  // The reader's search: the first free slot from its cursor on, wrapping;
  // -1 when none. The cursor moves past the slot found.
  int ClaimFreeSlot() { return Search(readCursor_, kSlotFree); }
  // The handle thread's search with its own cursor. The count of full slots
  // spares it a walk over the whole pool when nothing waits, as after the
  // last packet of every batch: the reader counts a slot after marking it
  // full and sets packetReady after that, so a slot missed here wakes the
  // handle thread again.
  int TakeFullSlot(uint32_t& cursor) {
    if (fullSlots_.load(std::memory_order_acquire) == 0) return -1;
    return Search(cursor, kSlotFull);
  }

  uint8_t* Record(int index) { return Slot(index) + kSlotHeaderSize; }
  PacketRecord View(int index) { return PacketRecord(Record(index), capacity_); }
  // Publishes a filled slot (after the copy) / gives a dispatched one back.
  void MarkFull(int index) {
    StateWord(index).store(kSlotFull, std::memory_order_release);
    fullSlots_.fetch_add(1, std::memory_order_release);
  }
  void MarkFree(int index) {
    StateWord(index).store(kSlotFree, std::memory_order_release);
    fullSlots_.fetch_sub(1, std::memory_order_release);
  }
  uint32_t State(int index) const {
    return const_cast<PacketPool*>(this)->StateWord(index).load(std::memory_order_acquire);
  }

  PacketReadyEvent& Ready() { return ready_; }
  PoolCounters& Counters() { return counters_; }

 private:
  int Search(uint32_t& cursor, uint32_t wanted);
  uint8_t* Slot(int index) { return slots_ + stride_ * static_cast<size_t>(index); }
  std::atomic<uint32_t>& StateWord(int index) {
    return *reinterpret_cast<std::atomic<uint32_t>*>(Slot(index) + offsetof(PacketSlot, state));
  }

  size_t capacity_;
  size_t stride_;
  size_t bytes_;
  uint8_t* slots_;
  uint32_t readCursor_ = 0;
  std::atomic<uint32_t> fullSlots_{0};
  PacketReadyEvent ready_;
  PoolCounters counters_;
};

// Splits one capture batch into single records and places each into a free
// slot: a batch under 22 bytes is refused ("packet error!"), a record whose
// total length is not its frame length + 21 ends the batch ("packet size
// error!"), as does one longer than the bytes left or with a kind other than
// 7 or 8. A record longer than a slot is dropped; with the pool full the
// record is lost and the handle thread is woken all the same. Of byte 20
// only the offload bits the capture set are kept.
void SplitBatch(PacketPool& pool, std::span<uint8_t> batch);

// Raises the calling packet thread above the main loop, the console and
// whatever else the box runs: the read thread drains the kernel's queue,
// the handle thread the pool. Without the right to raise it, the thread
// runs as it is.
void RaisePacketThreadPriority();

// The read thread's body: reads from the driver into the pool
// (DriverLink::ReadIntoPool) while `threadsRunning` is 1 and counts the
// bytes; clears `threadsRunning` when it ends so its partner ends too.
void RunReadThread(DriverLink& driver, PacketPool& pool, std::atomic<uint32_t>& threadsRunning);

}  // namespace zr::nat
