/*
 * Implements Clock over POSIX time: a monotonic millisecond tick, the wall clock, and a
 * process-wide clock pointer that falls back to the system clock.
 */
#include "platform/clock/Clock.h"

#include <time.h>

namespace zr {

std::tm Clock::LocalNow() const {
  std::time_t t = Now();
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

uint32_t SystemClock::TickMs() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // Keeping only the low 32 bits makes the tick wrap about every 49.7 days.
  return static_cast<uint32_t>(ms);
}

std::time_t SystemClock::Now() const { return std::time(nullptr); }

namespace {
SystemClock g_systemClock;
Clock* g_clock = &g_systemClock;
}  // namespace

Clock& ProcessClock() { return *g_clock; }
void SetProcessClock(Clock* clock) { g_clock = clock ? clock : &g_systemClock; }

}  // namespace zr
