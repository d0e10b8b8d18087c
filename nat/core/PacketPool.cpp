#include "nat/core/PacketPool.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "nat/core/DriverLink.h"
#include "runtime/Logging.h"

namespace zr::nat {

PacketReadyEvent::PacketReadyEvent() { fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

PacketReadyEvent::~PacketReadyEvent() {
  if (fd_ >= 0) close(fd_);
}

void PacketReadyEvent::Set() {
  if (set_.exchange(true, std::memory_order_acq_rel)) return;
  uint64_t one = 1;
  if (fd_ >= 0) (void)!write(fd_, &one, sizeof one);
}

void PacketReadyEvent::Reset() {
  set_.store(false, std::memory_order_release);
  // Always drained: a Set racing with this Reset may have written after the
  // flag went down, and a counter left behind would only cause one early
  // wake-up, never a lost one.
  uint64_t value;
  if (fd_ >= 0) (void)!read(fd_, &value, sizeof value);
}

bool PacketReadyEvent::Wait(int timeoutMs) {
  if (IsSet()) return true;
  pollfd p{fd_, POLLIN, 0};
  int n = poll(&p, 1, timeoutMs);
  return IsSet() || (n == 1 && (p.revents & POLLIN));
}

PacketPool::PacketPool(size_t recordCapacity)
    : capacity_(recordCapacity),
      stride_((kSlotHeaderSize + recordCapacity + alignof(uint32_t) - 1) / alignof(uint32_t) * alignof(uint32_t)),
      bytes_(stride_ * kPoolSlots) {
  // One anonymous mapping: the kernel gives it zeroed, and a page of a
  // large slot costs memory only once a record reaches it.
  void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  slots_ = static_cast<uint8_t*>(p);
  for (int i = 0; i < kPoolSlots; ++i) new (&StateWord(i)) std::atomic<uint32_t>(kSlotFree);
}

PacketPool::~PacketPool() { munmap(slots_, bytes_); }

int PacketPool::Search(uint32_t& cursor, uint32_t wanted) {
  // From the cursor to the end, then from the start up to the cursor; a
  // cursor of 400 scans the whole pool from 0.
  for (uint32_t i = cursor; i < static_cast<uint32_t>(kPoolSlots); ++i) {
    if (StateWord(static_cast<int>(i)).load(std::memory_order_acquire) == wanted) {
      cursor = i + 1;
      return static_cast<int>(i);
    }
  }
  for (uint32_t i = 0; i < cursor && i < static_cast<uint32_t>(kPoolSlots); ++i) {
    if (StateWord(static_cast<int>(i)).load(std::memory_order_acquire) == wanted) {
      cursor = i + 1;
      return static_cast<int>(i);
    }
  }
  return -1;
}

void SplitBatch(PacketPool& pool, std::span<uint8_t> batch) {
  if (batch.size() < kMinRecordSize) {
    ZR_LOG(3, "packet error!\n");
    pool.Counters().badBatches.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  size_t offset = 0;
  while (batch.size() - offset >= kMinRecordSize) {
    uint8_t* record = batch.data() + offset;
    const size_t left = batch.size() - offset;
    // In 64 bits: a frame length near 2^32 must not wrap into a small total.
    const uint64_t total = LoadLe32(record);
    const uint64_t frame = LoadLe32(record + 16);
    if (total != frame + kRecordHeaderSize) {
      ZR_LOG(3, "packet size error!\n");
      pool.Counters().badBatches.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const uint32_t kind = LoadLe32(record + 12);
    if (total > left || (kind != kKindOrdinary && kind != kKindPortMap)) {
      pool.Counters().badBatches.fetch_add(1, std::memory_order_relaxed);
      return;
    }

    if (total > pool.RecordCapacity()) {
      pool.Counters().tooLong.fetch_add(1, std::memory_order_relaxed);
    } else {
      StoreLe32(record + 8, 0);
      record[kRecordOffload] &= kOffloadBits;
      // A frame too short to hold an EtherType has no byte 33 of its own:
      // writing it would change the next record's header.
      if (total > kRecordEtherType) record[kRecordEtherType] = 0x08;
      int slot = pool.ClaimFreeSlot();
      if (slot < 0) {
        pool.Counters().poolFull.fetch_add(1, std::memory_order_relaxed);
      } else {
        std::memcpy(pool.Record(slot), record, total);
        pool.MarkFull(slot);
        pool.Counters().recordsQueued.fetch_add(1, std::memory_order_relaxed);
      }
      pool.Ready().Set();
    }
    offset += total;
  }
}

void RaisePacketThreadPriority() { (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10); }

void RunReadThread(DriverLink& driver, PacketPool& pool, std::atomic<uint32_t>& threadsRunning) {
  ZR_LOG(0, "Nat read thread (id 0x%x) start\n", static_cast<unsigned>(gettid()));
  RaisePacketThreadPriority();
  while (threadsRunning.load(std::memory_order_acquire) == 1) {
    Result<size_t> read = driver.ReadIntoPool(pool, kReadWaitMs);
    if (!read) {
      // Read errors are not reported; the wait keeps the loop from spinning
      // on a capture that fails at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(kReadWaitMs));
      continue;
    }
    if (*read == 0) continue;
    driver.Traffic().bytesReceived.fetch_add(*read, std::memory_order_relaxed);
  }
  ZR_LOG(0, "Nat read thread exit!");
  threadsRunning.store(0, std::memory_order_release);
}

}  // namespace zr::nat
