// Time as the programs see it: a millisecond tick that wraps at 2^32 (the
// sessions, fragments and timers count in it) and the local calendar time
// (schedules). Logic takes a Clock& so tests move a FakeClock instead of
// sleeping.
#pragma once

#include <cstdint>
#include <ctime>

namespace zr {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start, wrapping at 2^32.
  virtual uint32_t TickMs() const = 0;
  // Seconds since the epoch (wall clock).
  virtual std::time_t Now() const = 0;
  // The local calendar time of Now().
  std::tm LocalNow() const;
};

// Wrap-safe order of two ticks: true when a lies before b, provided the two
// are less than 2^31 ms (about 24.8 days) apart.
inline bool TickBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool TickReached(uint32_t now, uint32_t deadline) { return !TickBefore(now, deadline); }

// CLOCK_MONOTONIC and the system's wall clock.
class SystemClock final : public Clock {
 public:
  uint32_t TickMs() const override;
  std::time_t Now() const override;
};

// The process-wide clock; tests may replace it (nullptr restores the system one).
Clock& ProcessClock();
void SetProcessClock(Clock* clock);

}  // namespace zr
