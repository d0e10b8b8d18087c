// LineDialSvc as a service of the shared host: Run creates the
// single-instance stop event "ZR LineAutoDial Stop" and the event
// "Global\kdp", then runs the dial loop on its own thread until the stop
// event is set; Stop only sets the stop event.
#pragma once

#include <functional>
#include <memory>

#include "console/DialCredential.h"
#include "dialer/DialManager.h"
#include "runtime/ServiceHost.h"

namespace zr::dial {

extern const ServiceNames kDialServiceNames;

// What the service is built from. The remote-access layer is made in Run
// and dropped there; the other parts are the process's.
struct DialServiceParts {
  DialParts dial;  // its `ras` is filled in by Run
  std::function<std::unique_ptr<RemoteAccess>()> makeRemoteAccess;
};

class LineDialService final : public ServiceHost {
 public:
  // manager/registry: those of -i/-u/-s (nullptr: the process's).
  explicit LineDialService(DialServiceParts parts, ServiceManager* manager = nullptr, Registry* registry = nullptr);
  int Run(int argc, char** argv) override;
  void Stop() override;

 private:
  DialServiceParts parts_;
};

// The program: pppd behind the remote-access layer, the process registry
// and notifier, the shared key text, progress lines on stderr.
int LineDialMain(int argc, char** argv);

}  // namespace zr::dial
