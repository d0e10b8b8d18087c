/*
 * Runs the NAT engine as a service host and reads its control port from the console ini file. Run
 * reports start-pending and creates a manual-reset named stop event, stopping at once if the event
 * already existed. It then clears the shared run flags, opens the driver with a hook that
 * refreshes the session time-outs, and runs a NatManager until its loop returns. Stop clears the
 * same flags and sets the stop event by name rather than through a held handle.
 */
#include "nat/core/NatService.h"

#include <chrono>
#include <thread>

#include "nat/core/DriverLink.h"
#include "nat/core/NatSettings.h"
#include "nat/core/NatStrings.h"
#include "platform/clock/Clock.h"
#include "platform/events/NamedEvent.h"
#include "platform/notify/Notify.h"
#include "platform/registry/Registry.h"
#include "runtime/IniFile.h"
#include "runtime/Logging.h"

namespace zr::nat {

// The URL logs go to /var/log/zr/UrlLog/, which the engine does not make.
const ServiceNames kNatServiceNames{.serviceName = "DI Ziv",
                                    .displayName = "DI Ziv 1.0",
                                    .stopEvent = "DI Ziv Stop",
                                    .unitName = "zr-nat",
                                    .logsDirectory = "zr zr/UrlLog",
                                    .configurationDirectory = "zr"};

uint16_t ReadControlPort() {
  ConsoleConfig config(NatStrings());
  int32_t port = 0;
  // A file that will not open, a missing key or a port outside 1..65535 (for example 0 or 70000)
  // all fall back to kDefaultNatPort.
  if (config.Open() && config.GetInt("ServicePort", "Natport", port) && port > 0 && port <= 65535) {
    return static_cast<uint16_t>(port);
  }
  return kDefaultNatPort;
}

NatService::NatService(NatServiceParts parts) : ServiceHost(kNatServiceNames), parts_(std::move(parts)) {}

int NatService::Run(int argc, char** argv) {
  ReportStatus(kServiceStartPending, 3000, 0);

  auto created = CreateNamedEvent(StopEventName(), /*manualReset=*/true, /*initiallySet=*/false);
  if (!created) {
    ZR_LOG(3, "Create hStopEvent failed! err=%d\n", created.error().code);
    return 0;
  }
  if (created->alreadyExisted) {
    ShowServiceMessage("This app instance has exists!", kIconWarning);
    return 0;
  }
  std::unique_ptr<NamedEvent> stopEvent = std::move(created->event);

  // The stop event's lock makes this the only engine on the machine, so
  // flags left in shared memory by an engine that died are stale.
  parts_.flags->natRunFlag = 0;
  parts_.flags->natThreadsRunning = 0;

  ReportStatus(kServiceRunning, 3000, 0);

  DriverLink& driver = *parts_.driver;
  // The hook is installed before Open, so it is already in place when the driver's configuration
  // loads; it reads the registry time-outs into the process-wide SessionTimeouts.
  driver.Config().SetBeforeLoadHook([] { RefreshSessionTimeouts(ProcessRegistry(), ProcessSessionTimeouts()); });
  if (!driver.Open()) {
    LogNatString(kStrNotInitialised);
    return 0;
  }

  {
    // The block bounds the manager's lifetime, so it is destroyed before Run returns; the hooks
    // factory is optional and may be left empty.
    NatManager manager(driver, *parts_.threads, *parts_.flags, ProcessClock());
    if (parts_.hooks) manager.SetHooks(parts_.hooks(manager));
    manager.Start(ReadControlPort());
    manager.RunLoop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return 0;
}

void NatService::Stop() {
  ReportStatus(kServiceStopPending, 5000, 0);
  if (parts_.flags) {
    parts_.flags->natThreadsRunning = 0;
    parts_.flags->natRunFlag = 0;
  }
  if (auto event = OpenNamedEvent(StopEventName())) event.value()->Set();
}

}  // namespace zr::nat
