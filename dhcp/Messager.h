// The DHCP service's two messengers.
//
// CMessager (one per process): Post copies a block of up to 1275 bytes into
// one of 200 slots and posts the thread message 0x8014 (wParam slot, lParam
// type) to the receiving thread, which takes the data back with Take. A
// cleaner frees slots that nobody took within 10 seconds, so a receiver
// that has gone cannot use the slots up for good.
//
// CWkMessager (one per owner): a fixed array of slots that producers Put
// into and the consumer polls with Get, slot by slot.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/msgthread/MessageThread.h"

namespace zr::dhcp {

inline constexpr uint32_t kMsgData = 0x8014;

enum MessagerError : int {
  MSG_ERR_NoError = 0,
  MSG_ERR_NoBuff = 1,
  MSG_ERR_LengthTooLong = 2,
  MSG_ERR_CANTPOST = 3,
  MSG_ERR_ERRINDEX = 4,
  MSG_ERR_Common = 5,
};
const char* MessagerErrorName(int code);

inline constexpr size_t kMessageDataMax = 1275;

class CMessager {
 public:
  static constexpr int kSmallSlots = 200;
  static constexpr int kLargeSlots = 20;  // slot numbers 200..219; nothing fills them
  static constexpr size_t kLargeDataMax = 2000;
  static constexpr uint32_t kMaxAgeMs = 10000;
  static constexpr int kCleanerPeriodMs = 100;
  static constexpr int kCleanerBatch = 50;
  static constexpr int kCleanerLargeSlots = 5;
  static constexpr int kPostAttempts = 3;
  static constexpr int kPostRetryMs = 10;

  explicit CMessager(const Clock& clock);
  ~CMessager();
  CMessager(const CMessager&) = delete;
  CMessager& operator=(const CMessager&) = delete;

  // From any thread. False (and the message lost) when the data is too
  // long, no slot is free, or the thread message cannot be posted.
  bool Post(MessageThread* thread, uint32_t type, const void* data, size_t length);
  // For the receiver of 0x8014: the data of the slot, which is freed.
  bool Take(int slot, std::vector<uint8_t>& data);

  bool StartCleaner();
  void StopCleaner();
  // One pass of the cleaner (tests call it with a fake clock).
  void CleanStep();

  int Error() const { return error_.load(); }
  int InUse() const;

  // What Post does between two failed attempts (tests: nothing).
  void SetRetryPause(std::function<void(int ms)> pause) { pause_ = std::move(pause); }

 private:
  struct SmallSlot {
    uint8_t inUse = 0;
    uint32_t postTime = 0;
    uint64_t poster = 0;
    uint32_t type = 0;
    uint16_t length = 0;
    std::array<uint8_t, kMessageDataMax> data{};
  };
  struct LargeSlot {
    uint8_t inUse = 0;
    uint32_t postTime = 0;
    uint32_t length = 0;
    std::array<uint8_t, kLargeDataMax> data{};
  };
  int ReserveLocked();

  const Clock& clock_;
  std::atomic<int> error_{MSG_ERR_NoError};
  mutable std::mutex slotLock_;
  int count_ = 0;
  int cursor_ = 0;
  int cleanPosition_ = 0;
  std::vector<SmallSlot> small_;
  std::vector<LargeSlot> large_;
  std::function<void(int)> pause_;
  MessageThread cleaner_{"zr-dhcp-clean", 16};
};

class CWkMessager {
 public:
  explicit CWkMessager(int capacity);
  CWkMessager(const CWkMessager&) = delete;
  CWkMessager& operator=(const CWkMessager&) = delete;

  bool Put(uint32_t id, const void* data, size_t length);
  bool Get(int slot, uint32_t& id, std::vector<uint8_t>& data);
  int Capacity() const { return capacity_; }
  int Error() const { return error_.load(); }

 private:
  struct Slot {
    uint8_t inUse = 0;
    uint32_t id = 0;
    uint16_t length = 0;
    std::array<uint8_t, kMessageDataMax> data{};
  };

  const int capacity_;
  std::atomic<int> error_{MSG_ERR_NoError};
  std::mutex slotLock_;
  int count_ = 0;
  int cursor_ = 0;
  std::vector<Slot> slots_;
};

}  // namespace zr::dhcp
