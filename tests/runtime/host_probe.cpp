// A program on the service host with a body shaped like the NAT's: Run
// creates the stop event (a second instance finds it and quits), marks the
// shared run flag, and waits until the flag is cleared or the event is set;
// Stop reports stop pending, clears the flag and sets the event. Its
// markers go to stderr, which stays open in every mode.
#include <cstdio>
#include <memory>

#include "platform/events/NamedEvent.h"
#include "platform/notify/Notify.h"
#include "platform/shm/SharedRunFlags.h"
#include "runtime/ServiceHost.h"

namespace {

const zr::ServiceNames kProbeNames{"ZR Probe", "ZR Probe 1.0", "ZR Probe Stop", "zr-probe"};

class ProbeHost final : public zr::ServiceHost {
 public:
  explicit ProbeHost(zr::SharedRunFlags& flags) : ServiceHost(kProbeNames), flags_(flags) {}

  int Run(int, char**) override {
    auto created = zr::CreateNamedEvent(StopEventName(), /*manualReset=*/true, /*initiallySet=*/false);
    if (!created) {
      std::fprintf(stderr, "probe: Create hStopEvent failed! %s\n", created.error().text.c_str());
      return 0;
    }
    if (created->alreadyExisted) {
      ShowServiceMessage("This app instance has exists!", zr::kIconWarning);
      return 0;
    }
    ReportStatus(zr::kServiceRunning, 3000, 0);
    flags_.Words().natRunFlag = 1;
    std::fprintf(stderr, "probe: running\n");
    while (flags_.Words().natRunFlag.load() == 1) {
      if (created->event->Wait(50)) break;
    }
    std::fprintf(stderr, "probe: ended\n");
    return 0;
  }

  void Stop() override {
    ReportStatus(zr::kServiceStopPending, 5000, 0);
    flags_.Words().natThreadsRunning = 0;
    flags_.Words().natRunFlag = 0;
    if (auto event = zr::OpenNamedEvent(StopEventName())) event.value()->Set();
  }

 private:
  zr::SharedRunFlags& flags_;
};

}  // namespace

int main(int argc, char** argv) {
  // Notices on stderr only: the tests must not write to the machine's syslog.
  zr::SyslogNotifier notifier("", 2);
  zr::SetProcessNotifier(&notifier);
  auto flags = zr::OpenSharedRunFlags(zr::DefaultRunFlagsName());
  if (!flags) {
    std::fprintf(stderr, "probe: %s\n", flags.error().text.c_str());
    return 2;
  }
  int result;
  {
    ProbeHost host(*flags.value());
    result = host.ParseCommandLine(argc, argv);
  }
  zr::SetProcessNotifier(nullptr);
  return result;
}
