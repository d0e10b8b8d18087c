// The two packet threads of one run of the engine (the read thread filling
// the pool from the driver, the handle thread translating). Start makes a
// fresh pool and starts both; they end by themselves within one wait once
// natThreadsRunning is 0, and Join waits for them.
#pragma once

namespace zr::nat {

class PacketThreads {
 public:
  virtual ~PacketThreads() = default;
  // Starts both threads (the previous run has been joined).
  virtual bool Start() = 0;
  virtual void Join() = 0;
};

}  // namespace zr::nat
