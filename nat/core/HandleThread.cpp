#include "nat/core/HandleThread.h"

#include <unistd.h>

#include "nat/core/DriverLink.h"
#include "nat/core/DriverRules.h"
#include "nat/core/PacketHandlers.h"
#include "nat/core/PacketPool.h"
#include "platform/clock/Clock.h"
#include "runtime/Logging.h"

namespace zr::nat {

HandleThread::HandleThread(DriverLink& driver, PacketHandlers& handlers, PacketPool& pool,
                           std::atomic<uint32_t>& threadsRunning, const Clock& clock)
    : driver_(driver), handlers_(handlers), pool_(pool), threadsRunning_(threadsRunning), clock_(clock),
      dispatcher_(driver, handlers, clock) {}

bool HandleThread::Begin() {
  DriverRuleArrays rules;
  // The tables loaded now are built against the lines as they are: an
  // earlier request is answered by this start.
  (void)driver_.TakeRuleReloadRequest();
  if (!handlers_.BeginRun(rules)) return false;
  driver_.SetOccupancy(handlers_.Occupancy());
  LoadDriverRuleTables(driver_, rules);
  return true;
}

void HandleThread::Pass(int waitMs) {
  if (pool_.Ready().Wait(waitMs)) pool_.Ready().Reset();
  int index = pool_.TakeFullSlot(cursor_);
  if (index < 0) handlers_.SweepIdle(clock_.TickMs());

  LineBindings& b = driver_.Bindings();
  for (int i = 0; i < kMaxLines; ++i) {
    if (b.lineBroken[i].exchange(0, std::memory_order_acq_rel) != 0) handlers_.FlushLineSessions(i);
  }
  // After the flush: no session of a line's old address outlives the
  // tables that captured its replies.
  if (driver_.TakeRuleReloadRequest()) {
    DriverRuleArrays rules;
    handlers_.ReloadRules(rules);
    LoadDriverRuleTables(driver_, rules);
  }

  bool dispatched = false;
  while (index >= 0 && threadsRunning_.load(std::memory_order_acquire) == 1) {
    PacketRecord record = pool_.View(index);
    dispatcher_.Dispatch(record);
    // Handlers queue their frames by copy, so the slot is free to refill
    // before the batch is flushed.
    pool_.MarkFree(index);
    dispatched = true;
    index = pool_.TakeFullSlot(cursor_);
  }
  if (dispatched) driver_.FlushSends();
}

void HandleThread::End(bool begun) {
  driver_.FlushSends();
  driver_.LogRunSummary();
  dispatcher_.Fragments().Clear();
  ZR_LOG(0, "Nat  handle thread end!");
  driver_.SetOccupancy(nullptr);
  if (begun) handlers_.EndRun();
  threadsRunning_.store(0, std::memory_order_release);
}

void HandleThread::Run() {
  ZR_LOG(0, "Nat handle thread (id 0x%x) start\n", static_cast<unsigned>(gettid()));
  bool begun = false;
  try {
    begun = Begin();
    if (begun) {
      RaisePacketThreadPriority();
      while (threadsRunning_.load(std::memory_order_acquire) == 1) Pass();
    }
  } catch (...) {
    ZR_LOG(3, "Nat  handle thread exception exit!");
  }
  End(begun);
}

}  // namespace zr::nat
