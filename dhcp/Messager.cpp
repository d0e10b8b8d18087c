/*
 * CMessager carries byte blocks between threads. Post copies the data into a free small slot while
 * holding slotLock_. It then posts only the slot number as a thread message. The receiver passes
 * that number to Take, which copies the bytes out and frees the slot. The cleaner thread runs
 * CleanStep every 100 ms and frees slots that nobody took in time. count_, cursor_ and
 * cleanPosition_ are shared state, and slotLock_ guards all of them. CWkMessager keeps a fixed
 * ring that Put fills and Get empties by index, with no message posting and no cleaner.
 */
#include "dhcp/Messager.h"

#include <chrono>
#include <cstring>
#include <functional>

namespace zr::dhcp {

const char* MessagerErrorName(int code) {
  static const char* const kNames[] = {"MSG_ERR_NoError",  "MSG_ERR_NoBuff",   "MSG_ERR_LengthTooLong",
                                       "MSG_ERR_CANTPOST", "MSG_ERR_ERRINDEX", "MSG_ERR_Common"};
  // Table entries follow the enum values, so the code is the index. Any out-of-range code, such as
  // -1 or 9, gets "MSG_ERR_Common".
  return code >= 0 && code <= MSG_ERR_Common ? kNames[code] : "MSG_ERR_Common";
}

CMessager::CMessager(const Clock& clock)
    : clock_(clock), small_(kSmallSlots), large_(kLargeSlots), pause_([](int ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }) {}

CMessager::~CMessager() { StopCleaner(); }

// The caller must hold slotLock_. The search starts at cursor_ and wraps. For example, with
// cursor_ 199, slot 199 busy and slot 0 free, it returns 0 and sets cursor_ to 1.
int CMessager::ReserveLocked() {
  if (count_ >= kSmallSlots) return -1;
  for (int step = 0; step < kSmallSlots; ++step) {
    int slot = (cursor_ + step) % kSmallSlots;
    if (small_[slot].inUse) continue;
    small_[slot].inUse = 1;
    cursor_ = (slot + 1) % kSmallSlots;
    ++count_;
    return slot;
  }
  return -1;
}

bool CMessager::Post(MessageThread* thread, uint32_t type, const void* data, size_t length) {
  // This check comes before the lock, so an oversized block never reserves a slot.
  if (length > kMessageDataMax) {
    error_ = MSG_ERR_LengthTooLong;
    return false;
  }
  int slot;
  {
    // The slot is filled under the same lock that reserves it, so neither
    // Take nor the cleaner can see it half written.
    std::lock_guard lock(slotLock_);
    slot = ReserveLocked();
    if (slot < 0) {
      error_ = MSG_ERR_NoBuff;
      return false;
    }
    SmallSlot& s = small_[slot];
    // The value fits in 16 bits because length is at most 1275.
    s.length = static_cast<uint16_t>(length);
    s.poster = std::hash<std::thread::id>{}(std::this_thread::get_id());
    // The cleaner ages the slot from this tick.
    s.postTime = clock_.TickMs();
    s.type = type;
    if (length) std::memcpy(s.data.data(), data, length);
  }
  // Posting runs outside the lock, so the retry pauses do not block other posters or the cleaner.
  // There are three attempts, with no pause after the last one. A null thread fails every attempt.
  for (int attempt = 0; attempt < kPostAttempts; ++attempt) {
    if (thread && thread->Post(kMsgData, static_cast<uint64_t>(slot), type)) return true;
    if (attempt + 1 < kPostAttempts) pause_(kPostRetryMs);
  }
  std::lock_guard lock(slotLock_);
  // The inUse check keeps count_ from dropping twice if the cleaner has already freed the slot.
  if (small_[slot].inUse) {
    small_[slot].inUse = 0;
    --count_;
  }
  error_ = MSG_ERR_CANTPOST;
  return false;
}

bool CMessager::Take(int slot, std::vector<uint8_t>& data) {
  std::lock_guard lock(slotLock_);
  // Slots 0-199 are small slots; 200-219 are large ones. Only the stored length is copied out, and
  // a second Take of the same slot fails with MSG_ERR_Common.
  if (slot >= 0 && slot < kSmallSlots) {
    SmallSlot& s = small_[slot];
    if (!s.inUse) {
      error_ = MSG_ERR_Common;
      return false;
    }
    s.inUse = 0;
    --count_;
    data.assign(s.data.begin(), s.data.begin() + s.length);
    return true;
  }
  if (slot >= kSmallSlots && slot < kSmallSlots + kLargeSlots) {
    LargeSlot& s = large_[slot - kSmallSlots];
    if (!s.inUse) {
      error_ = MSG_ERR_Common;
      return false;
    }
    s.inUse = 0;
    // Large slots are not counted in count_, and their length is capped at kLargeDataMax.
    data.assign(s.data.begin(), s.data.begin() + std::min<size_t>(s.length, kLargeDataMax));
    return true;
  }
  error_ = MSG_ERR_ERRINDEX;
  return false;
}

void CMessager::CleanStep() {
  std::lock_guard lock(slotLock_);
  uint32_t now = clock_.TickMs();
  for (int i = 0; i < kCleanerBatch; ++i) {
    // Each call looks at 50 of the 200 small slots, so one full sweep takes four calls, about 400
    // ms.
    SmallSlot& s = small_[(cleanPosition_ + i) % kSmallSlots];
    // The unsigned difference survives tick wraparound. For example, postTime 0xFFFFFFF0 and now 5
    // give an age of 21.
    if (s.inUse && now - s.postTime > kMaxAgeMs) {
      s.inUse = 0;
      --count_;
    }
  }
  cleanPosition_ = (cleanPosition_ + kCleanerBatch) % kSmallSlots;
  // Only the first five large slots are aged.
  for (int i = 0; i < kCleanerLargeSlots; ++i) {
    LargeSlot& s = large_[i];
    if (s.inUse && now - s.postTime > kMaxAgeMs) s.inUse = 0;
  }
}

bool CMessager::StartCleaner() {
  if (cleaner_.Running()) return true;
  return cleaner_.Start([this](MessageThread& self) {
    while (!self.StopRequested()) {
      (void)self.Wait(kCleanerPeriodMs);
      // Stop is checked again after waking, so stopping never triggers one more pass.
      if (self.StopRequested()) break;
      CleanStep();
    }
  });
}

void CMessager::StopCleaner() { cleaner_.Stop(); }

int CMessager::InUse() const {
  std::lock_guard lock(slotLock_);
  return count_;
}

// A capacity of zero or less becomes one slot.
CWkMessager::CWkMessager(int capacity) : capacity_(capacity > 0 ? capacity : 1), slots_(capacity_) {}

bool CWkMessager::Put(uint32_t id, const void* data, size_t length) {
  if (length > kMessageDataMax) {
    error_ = MSG_ERR_LengthTooLong;
    return false;
  }
  std::lock_guard lock(slotLock_);
  if (count_ >= capacity_) {
    error_ = MSG_ERR_NoBuff;
    return false;
  }
  // The search starts at cursor_ and wraps, as in ReserveLocked.
  for (int step = 0; step < capacity_; ++step) {
    int slot = (cursor_ + step) % capacity_;
    Slot& s = slots_[slot];
    if (s.inUse) continue;
    // Stored before the lock is left: Get never sees a half-filled slot.
    s.id = id;
    s.length = static_cast<uint16_t>(length);
    if (length) std::memcpy(s.data.data(), data, length);
    s.inUse = 1;
    cursor_ = (slot + 1) % capacity_;
    ++count_;
    return true;
  }
  error_ = MSG_ERR_NoBuff;
  return false;
}

bool CWkMessager::Get(int slot, uint32_t& id, std::vector<uint8_t>& data) {
  // capacity_ is const, so this check needs no lock.
  if (slot < 0 || slot >= capacity_) {
    error_ = MSG_ERR_ERRINDEX;
    return false;
  }
  std::lock_guard lock(slotLock_);
  Slot& s = slots_[slot];
  if (!s.inUse) {
    error_ = MSG_ERR_Common;
    return false;
  }
  s.inUse = 0;
  --count_;
  id = s.id;
  data.assign(s.data.begin(), s.data.begin() + s.length);
  return true;
}

}  // namespace zr::dhcp
