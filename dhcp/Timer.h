// CTimer: the DHCP service's timer thread. Every 10 ms it counts the
// registered timers down; a timer that runs out posts the thread message
// 0x8001 (wParam, lParam) to its thread, or, with no thread to tell, raises
// its fired flag for its owner to poll (the server's 20-second sweep).
//
// A handle names its record by number, never by address: a handle whose
// timer has been released is simply not found, so Kill, IsFired and Reset
// on a stale handle fail instead of touching freed memory.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>

#include "platform/clock/Clock.h"
#include "platform/msgthread/MessageThread.h"

namespace zr::dhcp {

inline constexpr uint32_t kMsgTimer = 0x8001;

enum TimerError : int { TIMER_ERR_NoError = 0, TIMER_ERR_NoBuff = 1, TIMER_ERR_Common = 2 };
const char* TimerErrorName(int code);

using TimerHandle = uint64_t;
inline constexpr TimerHandle kNoTimer = 0;

class CTimer {
 public:
  static constexpr uint32_t kValidTag = 0xC1EFD2BA;
  static constexpr uint32_t kReleasedTag = 0x0101D2BA;
  static constexpr int kStepMs = 10;

  explicit CTimer(const Clock& clock);
  ~CTimer();
  CTimer(const CTimer&) = delete;
  CTimer& operator=(const CTimer&) = delete;

  // Starts the timer thread (true when it already runs).
  bool Start();
  // Ends the thread and waits for it.
  void Stop();
  bool Running() const { return thread_.Running(); }

  // A periodic timer of periodMs that notifies `thread` (nullptr: only the
  // fired flag). kNoTimer only when no record can be had.
  TimerHandle AddTimer(MessageThread* thread, uint32_t wParam, uint32_t periodMs, uint32_t lParam);
  // Cancels; the timer thread releases the record at its next step.
  void Kill(TimerHandle handle);
  // False for a handle whose record is gone; otherwise fired is copied.
  bool IsFired(TimerHandle handle, uint32_t& fired);
  // fired := 0, remaining := period. False for a stale handle.
  bool Reset(TimerHandle handle);

  // One countdown step, as the thread makes it every 10 ms (tests call it
  // with a fake clock). The first step after construction or Start counts
  // from then.
  void CountdownStep();
  size_t Count() const;
  int Error() const { return error_; }

 private:
  struct Record {
    uint32_t tag = kValidTag;
    TimerHandle handle = kNoTimer;
    uint8_t toThread = 1;
    uint8_t killed = 0;
    uint8_t periodic = 1;
    MessageThread* thread = nullptr;
    int32_t remaining = 0;
    uint32_t wParam = 0;
    uint32_t lParam = 0;
    uint32_t period = 0;
    uint32_t fired = 0;
  };
  Record* FindLocked(TimerHandle handle);

  const Clock& clock_;
  mutable std::mutex listLock_;
  std::list<Record> timers_;  // newest first
  TimerHandle nextHandle_ = 1;
  uint32_t lastTick_;
  int error_ = TIMER_ERR_NoError;
  MessageThread thread_{"zr-dhcp-timer", 16};
};

}  // namespace zr::dhcp
