#include "nat/core/NatManager.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "console/ControlFrame.h"
#include "nat/core/DriverLink.h"
#include "nat/core/NatSettings.h"
#include "nat/core/NatStrings.h"
#include "nat/core/PacketThreads.h"
#include "platform/clock/Clock.h"
#include "platform/notify/Notify.h"
#include "runtime/Logging.h"
#include "runtime/ServiceHost.h"

namespace zr::nat {

namespace {
void Call(const std::function<void()>& hook) {
  if (hook) hook();
}

void ShowMessage(const std::string& text, unsigned icon) {
  if (ServiceHost* host = ServiceHost::Instance()) {
    host->ShowServiceMessage(text, icon);
  } else {
    Notify("DI Ziv", text, icon);
  }
}
}  // namespace

NatManager::NatManager(DriverLink& driver, PacketThreads& threads, RunFlagWords& flags, Clock& clock, NatHooks hooks)
    : driver_(driver), threads_(threads), flags_(flags), clock_(clock), hooks_(std::move(hooks)),
      statusId_(kStrOtherError) {}

NatManager::~NatManager() {
  StopThreads();
  if (threadsStarted_) {
    // Threads that ended by themselves (a console restart, a driver reset)
    // still need their join.
    threads_.Join();
    threadsStarted_ = false;
  }
  // The remembered server MACs outlive the engine: the next start reads
  // them back instead of asking every mapped server again.
  Call(hooks_.saveServerMacs);
  controlServer_.CloseAll();
}

void NatManager::Start(uint16_t port) {
  // The channel has no authentication, so it listens on the loopback
  // address only: the console runs on the gateway itself.
  if (controlServer_.Create(SOCK_STREAM, kFdAccept | kFdClose) && controlServer_.Listen(port, "127.0.0.1")) {
    controlServer_.SetMaxClients(1);
    controlServerUp_ = true;
  } else {
    ZR_LOG(3, "control server: %s", controlServer_.Message().c_str());
  }
}

void NatManager::RunLoop() {
  if (!controlServerUp_) return;
  if (flags_.natRunFlag.load() == 1) {
    ShowMessage(NatStrings().Load(kStrAlreadyRunning), kIconInformation);
    return;
  }
  flags_.natRunFlag = 1;
  RefreshScheduleMinute(clock_, ProcessScheduleClock());
  driver_.LoadConfig();
  driver_.CheckLines();
  Call(hooks_.updateLineAddresses);
  while (flags_.natRunFlag.load() == 1) {
    if (!RunPass()) break;
  }
}

bool NatManager::RunPass(int waitMs) {
  if (hooks_.addressListChanged && hooks_.addressListChanged()) AfterAddressChange();
  if (hooks_.retryAddressUpdate && hooks_.retryAddressUpdate()) Call(hooks_.updateLineAddresses);

  unsigned index = 0;
  int event = controlServer_.WaitEvent(index, waitMs);
  switch (event) {
    case kWaitAccept: {
      int socket = -1;
      if (!controlServer_.Accept(socket)) {
        ShowMessage(controlServer_.Message(), kIconInformation);
        return false;
      }
      // One console at a time: a newer one replaces the older.
      if (consoleIndex_ != 0) {
        controlServer_.CloseIndex(consoleIndex_);
        consoleIndex_ = 0;
      }
      unsigned added = controlServer_.AddSocket(socket, kFdRead | kFdWrite | kFdClose);
      if (added == 0) {
        close(socket);
        ShowMessage(controlServer_.Message(), kIconInformation);
      } else {
        consoleIndex_ = added;
      }
      break;
    }
    case kWaitRead:
      if (consoleIndex_ != 0) {
        uint8_t buffer[1024];
        size_t received = 0;
        if (controlServer_.Receive(consoleIndex_, buffer, sizeof buffer, received) && received > 0) {
          HandleConsoleBlock(std::span<const uint8_t>(buffer, received));
        }
      }
      break;
    case kWaitClosed:
      consoleIndex_ = 0;
      break;
    case kWaitTimeout:
      IdleWork();
      break;
    default:  // write ready, errors
      break;
  }
  return true;
}

void NatManager::AfterAddressChange() {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  driver_.LoadConfig();
  const int code = driver_.CheckLines();
  Call(hooks_.updateLineAddresses);
  if (code == DriverLink::kLineAddressChanged) FollowLineChange();
  // A line that came back while the threads were stopped, or the last line
  // that went: the next tick acts at once rather than up to 5 s later.
  if (!ThreadsRunning() || code == kStrNoWanAdapter) {
    tickPeriod_ = 1;
    checkNextTick_ = true;
  }
}

void NatManager::FollowLineChange() {
  // The running threads follow the line where it is now: the handle thread
  // flushes the sessions of its old address (CheckLines marked it) and
  // builds the capture's tables anew. Nothing else of the run is touched,
  // so the other lines' sessions live on and the console sees no stop.
  if (ThreadsRunning()) driver_.RequestRuleReload();
}

void NatManager::IdleWork() {
  ++idleWaits_;
  if (idleWaits_ % tickPeriod_ == 0) {
    RefreshScheduleDay(clock_, ProcessScheduleClock());
    Call(hooks_.dailyUrlLogCheck);
    Tick();
    tickCount_ = tickCount_ >= kTickCountLimit ? 1 : tickCount_ + 1;
    Call(hooks_.resolveServerMacs);
    // A restart asked for the very next tick; after it the engine goes
    // back to its five-second rhythm.
    if (tickPeriod_ != kTickPeriod) {
      tickPeriod_ = kTickPeriod;
      idleWaits_ = 0;
    }
  }
  if (idleWaits_ % kSamplePeriod == 0) {
    Call(hooks_.sampleLineStats);
    RefreshScheduleMinute(clock_, ProcessScheduleClock());
  }
}

void NatManager::Tick() {
  if (driverResetRequest_) {
    if (!driver_.Reopen()) {
      ZR_LOG(3, "Reset init dev fail!");
      return;
    }
    driverResetRequest_ = false;
  }

  if (!configured_) {
    int code = driver_.LoadConfig();
    if (code != 0) {
      statusId_ = static_cast<uint32_t>(code);
      SendStatus();
      return;
    }
    configured_ = true;
  }

  const bool running = ThreadsRunning();
  const bool due = !running || tickCount_ % 2 == 0 || checkNextTick_;
  checkNextTick_ = false;
  bool bindDone = false, linesDone = false, restart = false;
  if (due) {
    int code = driver_.BindAdapters();
    if (code > 0) {
      statusId_ = static_cast<uint32_t>(code);
      SendStatus();
      StopThreads();
      return;
    }
    // A changed LAN binding needs the running threads restarted; threads
    // that do not run yet start with it (the first binding of every start
    // is a change), so an engine translates after one tick, not two.
    if (code == DriverLink::kBindingChanged && running) {
      restart = true;
    } else {
      bindDone = true;
    }

    code = driver_.CheckLines();
    if (code == kStrNoWanAdapter) {
      statusId_ = static_cast<uint32_t>(code);
      StopThreads();
      SendStatus();
      return;
    }
    if (code == DriverLink::kLineAddressChanged) {
      Call(hooks_.updateLineAddresses);
      FollowLineChange();
    }
    // The bindings are in place either way: a changed line is followed by
    // the running threads, or by the threads this tick starts.
    linesDone = true;
  }

  if (restart && ThreadsRunning()) StopThreads();

  if (!ThreadsRunning() && flags_.natRunFlag.load() == 1 && bindDone && linesDone) {
    ZR_LOG(3, "NAT thread start");
    Call(hooks_.primeLines);
    if (threadsStarted_) {
      // Threads told to end by the console (restart, driver reset) are
      // joined before the flag goes up again, or they would see it and run on.
      threads_.Join();
      threadsStarted_ = false;
    }
    flags_.natThreadsRunning = 1;
    if (threads_.Start()) {
      threadsStarted_ = true;
    } else {
      flags_.natThreadsRunning = 0;
    }
  }
  SendStatus();
}

void NatManager::StopThreads() {
  if (flags_.natThreadsRunning.load() != 1) return;
  ZR_LOG(3, "NAT Thread stop...\n");
  flags_.natThreadsRunning = 0;
  threads_.Join();
  threadsStarted_ = false;
  ZR_LOG(3, "NAT Thread end!\n");
}

void NatManager::SendStatus() {
  if (consoleIndex_ == 0) return;
  std::vector<uint8_t> frame = ThreadsRunning()
                                   ? console::NatRunningFrame()
                                   : console::NatStoppedFrame(NatStrings().Load(static_cast<int>(statusId_)));
  size_t sent = 0;
  controlServer_.Send(consoleIndex_, frame.data(), frame.size(), sent);
}

void NatManager::HandleConsoleBlock(std::span<const uint8_t> block) {
  if (block.size() == 1) {
    char letter = static_cast<char>(block[0]);
    if (letter == '~') {
      driverResetRequest_ = true;
      flags_.natThreadsRunning = 0;
      return;
    }
    if (consoleIndex_ != 0 && ThreadsRunning() && hooks_.diagnostic) {
      hooks_.diagnostic(letter, controlServer_, consoleIndex_);
    }
    return;
  }
  if (block.size() < console::kFrameHeaderSize) return;

  switch (block[3]) {
    case kCmdRestart:
      tickPeriod_ = 1;
      flags_.natThreadsRunning = 0;
      break;
    case kCmdReloadPolicy:
      Call(hooks_.reloadPolicy);
      break;
    case kCmdReloadBinding:
      Call(hooks_.reloadBinding);
      break;
    case kCmdReloadPolicyAndRestart:
      Call(hooks_.releasePolicy);
      tickPeriod_ = 1;
      flags_.natThreadsRunning = 0;
      break;
    case kCmdUrlReportOn:
      urlReport_ = true;
      break;
    case kCmdUrlReportOff:
      urlReport_ = false;
      break;
    case kCmdTrafficReport:
      Call(hooks_.sendTrafficReport);
      break;
    default:
      break;
  }
  SendStatus();
  if (!ThreadsRunning()) ZR_LOG(3, "The nat thread do not run.");
}

}  // namespace zr::nat
