/*
 * Runs the engine's two packet threads on a pool made fresh for each start: the reader fills slots
 * through RunReadThread and the handle thread empties them through HandleThread::Run. Both end
 * once threadsRunning leaves 1, and Start joins any earlier run before it replaces the pool.
 */
#include "nat/core/EnginePacketThreads.h"

#include "nat/core/DriverLink.h"
#include "nat/core/HandleThread.h"
#include "runtime/Logging.h"

namespace zr::nat {

EnginePacketThreads::EnginePacketThreads(DriverLink& driver, PacketHandlers& handlers,
                                         std::atomic<uint32_t>& threadsRunning, const Clock& clock)
    : driver_(driver), handlers_(handlers), threadsRunning_(threadsRunning), clock_(clock) {}

EnginePacketThreads::~EnginePacketThreads() {
  // The flag goes to 0 before the join, so threads still running end instead of the join waiting
  // on them.
  threadsRunning_ = 0;
  Join();
}

bool EnginePacketThreads::Start() {
  // The old threads hold the old pool by reference, so they are joined before pool_ frees it.
  Join();
  pool_ = std::make_unique<PacketPool>(driver_.RecordCapacity());
  PacketPool& pool = *pool_;
  try {
    reader_ = std::thread([this, &pool] { RunReadThread(driver_, pool, threadsRunning_); });
    handler_ = std::thread([this, &pool] {
      HandleThread thread(driver_, handlers_, pool, threadsRunning_, clock_);
      thread.Run();
    });
  } catch (const std::system_error& e) {
    ZR_LOG(3, "Nat thread start err %s", e.what());
    // The reader may already run when the handler fails to start; clearing the flag lets it end so
    // the join returns.
    threadsRunning_ = 0;
    Join();
    return false;
  }
  return true;
}

void EnginePacketThreads::Join() {
  if (reader_.joinable()) reader_.join();
  if (handler_.joinable()) handler_.join();
}

}  // namespace zr::nat
