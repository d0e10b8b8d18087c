/*
 * Runs the line dialer as a hosted service. LineDialMain fills the process-wide parts: the
 * registry, the notifier, the clock, the key-text reader, stderr output, a sleeping pause, and a
 * factory for the pppd-backed remote-access layer. It then passes control to the host's
 * command-line handling. Run claims the single-instance stop event, opens the optional reread
 * event, builds the remote-access layer and a DialManager, and blocks in the manager's loop. Stop
 * sets the stop event by name, which ends that loop.
 */
#include "dialer/DialService.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "console/DialCredential.h"
#include "platform/clock/Clock.h"
#include "platform/events/NamedEvent.h"
#include "platform/netlink/Netlink.h"
#include "platform/notify/Notify.h"
#include "platform/ras/PppdRemoteAccess.h"
#include "platform/registry/Registry.h"

namespace zr::dial {

// StopEventName() serves this stopEvent text to both Run, which creates the event, and Stop, which
// opens it by name.
const ServiceNames kDialServiceNames{.serviceName = "ZR LineAutoDial",
                                     .displayName = "ZR LineAutoDial 1.0",
                                     .stopEvent = "ZR LineAutoDial Stop",
                                     .unitName = "zr-linedial",
                                     .showOutcome = true,
                                     .leaveProcessesOnStop = true,
                                     .logsDirectory = "zr",
                                     .configurationDirectory = "zr"};

LineDialService::LineDialService(DialServiceParts parts, ServiceManager* manager, Registry* registry)
    : ServiceHost(kDialServiceNames, manager, registry), parts_(std::move(parts)) {}

int LineDialService::Run(int argc, char** argv) {
  ReportStatus(kServiceStartPending, 3000, 0);
  // Manual reset keeps the event set once Stop sets it, so every later wait in the loop sees the
  // stop, not just the first.
  auto created = CreateNamedEvent(StopEventName(), /*manualReset=*/true, /*initiallySet=*/false);
  // An event that already existed means another instance holds it, so this one returns 0 without
  // dialling. A failed creation also returns, and first notifies the error text.
  if (!created || created->alreadyExisted) {
    ShowServiceMessage("This app instance has exists!", kIconWarning);
    if (!created) Notify(ServiceName(), created.error().text, kIconStop);
    return 0;
  }
  std::unique_ptr<NamedEvent> stop = std::move(created->event);

  std::unique_ptr<NamedEvent> reread;
  // Auto-reset: one set wakes one wait and clears itself, so each signal on this event causes one
  // reread.
  if (auto kdp = CreateNamedEvent(console::kDialRereadEvent, /*manualReset=*/false, /*initiallySet=*/false)) {
    reread = std::move(kdp->event);
  } else {
    // Without it a change still takes effect at the next pass.
    Notify(ServiceName(), kdp.error().text, kIconWarning);
  }
  ReportStatus(kServiceRunning, 3000, 0);

  // The layer is owned here and declared before the manager, so the manager is destroyed first and
  // never holds a dangling pointer to it.
  std::unique_ptr<RemoteAccess> ras = parts_.makeRemoteAccess();
  // Run copies the dial parts, so the stored parts_ never keep the pointer to this Run's layer.
  DialParts dial = parts_.dial;
  dial.ras = ras.get();
  DialManager manager(std::move(dial));
  manager.RunLoop(*stop, reread.get());
  return 0;
}

void LineDialService::Stop() {
  ReportStatus(kServiceStopPending, 5000, 0);
  // When the event cannot be opened, for example because Run has not created it yet, nothing is
  // set.
  if (auto event = OpenNamedEvent(StopEventName())) event.value()->Set();
}

int LineDialMain(int argc, char** argv) {
  std::unique_ptr<Netlink> netlink;
  DialServiceParts parts;
  parts.dial.registry = &ProcessRegistry();
  parts.dial.notifier = &ProcessNotifier();
  parts.dial.clock = &ProcessClock();
  parts.dial.keyText = [] { return console::ReadDialKeyText(console::DialKeyFilePath()); };
  parts.dial.debugOutput = [](const std::string& line) {
    // One write per line, so that lines of several threads never mix.
    (void)!write(STDERR_FILENO, line.data(), line.size());
  };
  parts.dial.pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  // The netlink object is kept in LineDialMain's local, not inside the layer, so it outlasts the
  // call that builds the layer from *netlink.
  parts.makeRemoteAccess = [&netlink]() -> std::unique_ptr<RemoteAccess> {
    netlink = MakeLinuxNetlink();
    return std::make_unique<PppdRemoteAccess>(PppdSettingsFromEnvironment(), *netlink, ProcessClock());
  };
  LineDialService service(std::move(parts));
  return service.ParseCommandLine(argc, argv);
}

}  // namespace zr::dial
