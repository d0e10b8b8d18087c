/*
 * A background thread calls CountdownStep every 10 ms. Each step subtracts the time elapsed since
 * lastTick_ from every record's remaining count. Expired records are posted or flagged, periodic
 * ones are reloaded, and one-shot or killed ones are erased. listLock_ guards all records and
 * lastTick_, and callers reach a record only by handle number through FindLocked. Kill only marks
 * a record; removal waits for the next step.
 */
#include "dhcp/Timer.h"

#include <algorithm>
#include <climits>

namespace zr::dhcp {

const char* TimerErrorName(int code) {
  switch (code) {
    case TIMER_ERR_NoError: return "TIMER_ERR_NoError";
    case TIMER_ERR_NoBuff: return "TIMER_ERR_NoBuff";
    // Unknown codes also get "TIMER_ERR_Common".
    default: return "TIMER_ERR_Common";
  }
}

CTimer::CTimer(const Clock& clock) : clock_(clock), lastTick_(clock.TickMs()) {}

CTimer::~CTimer() {
  // The thread is stopped first, so no step runs while the list is cleared.
  Stop();
  std::lock_guard lock(listLock_);
  for (Record& r : timers_) r.tag = kReleasedTag;
  timers_.clear();
}

bool CTimer::Start() {
  if (thread_.Running()) return true;
  {
    std::lock_guard lock(listLock_);
    // The baseline is reset, so time spent stopped is not counted at the first step.
    lastTick_ = clock_.TickMs();
  }
  return thread_.Start([this](MessageThread& self) {
    while (!self.StopRequested()) {
      // Nothing is posted to this thread: the wait is its 10 ms sleep, cut
      // short by Stop.
      (void)self.Wait(kStepMs);
      if (self.StopRequested()) break;
      CountdownStep();
    }
  });
}

void CTimer::Stop() { thread_.Stop(); }

TimerHandle CTimer::AddTimer(MessageThread* thread, uint32_t wParam, uint32_t periodMs, uint32_t lParam) {
  std::lock_guard lock(listLock_);
  Record r;
  // Handles start at 1 and only increase, so kNoTimer is never issued and a released handle is not
  // found again.
  r.handle = nextHandle_++;
  r.thread = thread;
  r.wParam = wParam;
  r.lParam = lParam;
  r.period = periodMs;
  // Periods beyond 2^31 ms would read as already run out.
  r.remaining = static_cast<int32_t>(std::min<uint32_t>(periodMs, INT32_MAX));
  timers_.push_front(r);
  error_ = TIMER_ERR_NoError;
  return r.handle;
}

CTimer::Record* CTimer::FindLocked(TimerHandle handle) {
  if (handle == kNoTimer) return nullptr;
  for (Record& r : timers_) {
    // A record that is found but no longer tagged valid counts as not found.
    if (r.handle == handle) return r.tag == kValidTag ? &r : nullptr;
  }
  return nullptr;
}

void CTimer::Kill(TimerHandle handle) {
  std::lock_guard lock(listLock_);
  // Until the next step erases the record, IsFired and Reset still work on it.
  if (Record* r = FindLocked(handle)) r->killed = 1;
}

bool CTimer::IsFired(TimerHandle handle, uint32_t& fired) {
  std::lock_guard lock(listLock_);
  Record* r = FindLocked(handle);
  if (!r) return false;
  fired = r->fired;
  return true;
}

bool CTimer::Reset(TimerHandle handle) {
  std::lock_guard lock(listLock_);
  Record* r = FindLocked(handle);
  if (!r) return false;
  r->fired = 0;
  r->remaining = static_cast<int32_t>(std::min<uint32_t>(r->period, INT32_MAX));
  return true;
}

void CTimer::CountdownStep() {
  std::lock_guard lock(listLock_);
  uint32_t now = clock_.TickMs();
  // Ticks are compared as the system did, as an unsigned difference.
  uint32_t elapsed = now - lastTick_;
  lastTick_ = now;
  for (auto it = timers_.begin(); it != timers_.end();) {
    Record& r = *it;
    if (r.killed) {
      r.tag = kReleasedTag;
      it = timers_.erase(it);
      continue;
    }
    // The subtraction is done in 64 bits. For example, remaining 5 minus elapsed 12 gives -7,
    // which fires; a huge elapsed value is clamped to INT32_MIN instead of wrapping.
    int64_t left = static_cast<int64_t>(r.remaining) - elapsed;
    r.remaining = static_cast<int32_t>(std::max<int64_t>(left, INT32_MIN));
    if (r.remaining > 0) {
      ++it;
      continue;
    }
    // The posting thread never blocks: a full queue loses this expiry, as a
    // failed PostThreadMessage did.
    if (r.toThread && r.thread) {
      r.thread->Post(kMsgTimer, r.wParam, r.lParam);
    } else {
      r.fired = 1;
    }
    if (r.periodic) {
      // The reload ignores any overrun. For example, period 100 with remaining -5 becomes 100
      // again, not 95.
      r.remaining = static_cast<int32_t>(std::min<uint32_t>(r.period, INT32_MAX));
      ++it;
    } else {
      r.tag = kReleasedTag;
      it = timers_.erase(it);
    }
  }
}

size_t CTimer::Count() const {
  // The count includes killed records that the next step has not yet erased.
  std::lock_guard lock(listLock_);
  return timers_.size();
}

}  // namespace zr::dhcp
