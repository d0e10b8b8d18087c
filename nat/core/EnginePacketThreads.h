// The packet threads of the engine: each start makes a fresh pool (so a
// restart begins empty) and runs the read thread and the handle thread on
// it; both end by themselves within one wait once natThreadsRunning is 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "nat/core/PacketPool.h"
#include "nat/core/PacketThreads.h"

namespace zr {
class Clock;
}

namespace zr::nat {

class DriverLink;
class PacketHandlers;

class EnginePacketThreads final : public PacketThreads {
 public:
  EnginePacketThreads(DriverLink& driver, PacketHandlers& handlers, std::atomic<uint32_t>& threadsRunning,
                      const Clock& clock);
  ~EnginePacketThreads() override;

  bool Start() override;
  void Join() override;

  // The pool of the current (or last) run; null before the first start.
  // For the main loop thread, which also starts and joins.
  PacketPool* Pool() { return pool_.get(); }

 private:
  DriverLink& driver_;
  PacketHandlers& handlers_;
  std::atomic<uint32_t>& threadsRunning_;
  const Clock& clock_;
  std::unique_ptr<PacketPool> pool_;
  std::thread reader_, handler_;
};

}  // namespace zr::nat
