// The engine's manager: owns the console channel, runs the main loop (the
// control socket every 50 ms, line statistics every second, the tick every
// five seconds) and the tick's state machine that configures the driver,
// binds the adapters, checks the lines and starts and stops the packet
// threads.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "nat/core/SocketServer.h"
#include "platform/shm/SharedRunFlags.h"

namespace zr {
class Clock;
}

namespace zr::nat {

class DriverLink;
class PacketThreads;

// The work of the engine's other parts that the main loop drives; a part
// that is not there leaves its hook empty.
struct NatHooks {
  std::function<void()> updateLineAddresses;  // after a line address change
  std::function<bool()> retryAddressUpdate;   // the last update wants another pass
  std::function<bool()> addressListChanged;   // polled without waiting every pass
  std::function<void()> sampleLineStats;      // every second
  std::function<void()> primeLines;           // before the packet threads start
  std::function<void()> dailyUrlLogCheck;     // every tick
  std::function<void()> resolveServerMacs;    // after every tick
  std::function<void()> reloadPolicy;         // console 3: release and load under the policy lock
  std::function<void()> releasePolicy;        // console 5: release under the policy lock
  std::function<void()> reloadBinding;        // console 4
  std::function<void()> sendTrafficReport;    // console 8, under the policy lock
  std::function<void(bool on)> setUrlReport;  // console 6 and 7
  std::function<void()> saveServerMacs;       // at shutdown, once the packet threads have ended
  // A one-letter diagnostic command; answered with SendText on the index.
  std::function<void(char letter, SocketServer& server, unsigned index)> diagnostic;
};

// The console commands of 6-byte blocks.
enum ConsoleCommand : uint8_t {
  kCmdStatus = 1,
  kCmdRestart = 2,
  kCmdReloadPolicy = 3,
  kCmdReloadBinding = 4,
  kCmdReloadPolicyAndRestart = 5,
  kCmdUrlReportOn = 6,
  kCmdUrlReportOff = 7,
  kCmdTrafficReport = 8,
};

class NatManager {
 public:
  static constexpr uint32_t kTickPeriod = 100;     // idle waits between ticks
  static constexpr uint32_t kSamplePeriod = 20;    // idle waits between line samples
  static constexpr int kControlWaitMs = 50;
  static constexpr uint32_t kTickCountLimit = 268435455;

  NatManager(DriverLink& driver, PacketThreads& threads, RunFlagWords& flags, Clock& clock, NatHooks hooks = {});
  ~NatManager();
  NatManager(const NatManager&) = delete;
  NatManager& operator=(const NatManager&) = delete;

  void SetHooks(NatHooks hooks) { hooks_ = std::move(hooks); }
  // Opens the console channel on 127.0.0.1:port.
  void Start(uint16_t port);
  // Runs until natRunFlag is 0 or the console channel fails.
  void RunLoop();
  // One pass of the main loop (tests drive the loop with it); false when the
  // loop must end.
  bool RunPass(int waitMs = kControlWaitMs);
  void Tick();
  void StopThreads();
  void SendStatus();
  // A block received from the console.
  void HandleConsoleBlock(std::span<const uint8_t> block);

  bool ControlServerUp() const { return controlServerUp_; }
  uint16_t ControlPort() const { return controlServer_.BoundPort(); }
  uint32_t StatusId() const { return statusId_; }
  uint32_t TickCount() const { return tickCount_; }
  void SetTickCount(uint32_t count) { tickCount_ = count; }
  bool Configured() const { return configured_; }
  bool ThreadsRunning() const { return flags_.natThreadsRunning.load() == 1; }
  bool UrlReport() const { return urlReport_; }
  void RequestDriverReset() { driverResetRequest_ = true; }
  unsigned ConsoleIndex() const { return consoleIndex_; }

 private:
  void IdleWork();
  void AfterAddressChange();
  // A line's address or interface changed (CheckLines said so).
  void FollowLineChange();

  DriverLink& driver_;
  PacketThreads& threads_;
  RunFlagWords& flags_;
  Clock& clock_;
  NatHooks hooks_;

  SocketServer controlServer_;
  bool controlServerUp_ = false;
  bool configured_ = false;
  bool driverResetRequest_ = false;
  bool threadsStarted_ = false;   // Start was called and not yet joined
  bool urlReport_ = false;
  bool checkNextTick_ = false;    // the next tick binds and checks even on an odd count
  uint32_t tickPeriod_ = kTickPeriod;
  uint32_t tickCount_ = 0;
  uint32_t idleWaits_ = 0;
  unsigned consoleIndex_ = 0;
  uint32_t statusId_;
};

}  // namespace zr::nat
