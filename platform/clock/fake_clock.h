// A clock that moves only when a test moves it.
#pragma once

#include "platform/clock/Clock.h"

namespace zr {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(uint32_t tick = 0, std::time_t now = 1700000000) : tick_(tick), now_(now) {}
  uint32_t TickMs() const override { return tick_; }
  std::time_t Now() const override { return now_; }

  void SetTick(uint32_t tick) { tick_ = tick; }
  void SetNow(std::time_t now) { now_ = now; }
  // Moves both the tick (wrapping) and the wall clock.
  void Advance(uint32_t ms) {
    tick_ += ms;
    carryMs_ += ms;
    now_ += carryMs_ / 1000;
    carryMs_ %= 1000;
  }

 private:
  uint32_t tick_;
  std::time_t now_;
  uint32_t carryMs_ = 0;
};

}  // namespace zr
