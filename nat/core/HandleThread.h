// The packet handle thread: the only thread that translates and the only
// writer of the session tables. At its start the translation side builds its
// tables and the capture gets its rule tables; then it takes full slots from
// the pool, dispatches each and frees it, flushes the frames the handlers
// queued, and between packets does one step of session expiry and the
// flush of lines that went down.
#pragma once

#include <atomic>
#include <cstdint>

#include "nat/core/Dispatch.h"
#include "nat/core/PacketPool.h"

namespace zr {
class Clock;
}

namespace zr::nat {

class DriverLink;
class PacketHandlers;

// How long the thread waits for packetReady before it does idle work and
// looks at the run flag; a packet wakes it at once.
inline constexpr int kHandleWaitMs = 10;

class HandleThread {
 public:
  HandleThread(DriverLink& driver, PacketHandlers& handlers, PacketPool& pool, std::atomic<uint32_t>& threadsRunning,
               const Clock& clock);

  // The whole body: Begin, passes while threadsRunning is 1, End.
  void Run();

  // The translation side's start and the capture's rule tables; false when
  // the translation side could not start (the thread then ends at once).
  bool Begin();
  // One pass of the loop: wait for packets, idle work when there are none,
  // flush broken lines, dispatch everything waiting.
  void Pass(int waitMs = kHandleWaitMs);
  void End(bool begun);

  Dispatcher& Dispatch() { return dispatcher_; }

 private:
  DriverLink& driver_;
  PacketHandlers& handlers_;
  PacketPool& pool_;
  std::atomic<uint32_t>& threadsRunning_;
  const Clock& clock_;
  Dispatcher dispatcher_;
  uint32_t cursor_ = 0;
};

}  // namespace zr::nat
