// Firewall as a service of the shared host ("VE Divezuzu"): Run creates the
// single-instance stop event, starts the CMainThread and then, in 50 ms
// slices until the stop event is set, watches the system's addresses and
// the clock: an address change (and, while the last re-read found nothing
// new, every 100th turn) asks the main thread to re-read the addresses, and
// every full and half hour asks it to reload the rules, whose time
// schedules may have changed.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>

#include "firewall/MainThread.h"
#include "runtime/ServiceHost.h"

namespace zr {
class NetlinkWatcher;
}

namespace zr::fw {

extern const ServiceNames kFirewallServiceNames;

// One turn of the service thread's loop, apart from its wait.
class ServiceLoop {
 public:
  struct Hooks {
    std::function<void(uint32_t message)> post;    // to the main thread
    std::function<bool()> addressesPending;        // the main thread's flag
    std::function<void(int ms)> sleep;             // the pause after an address change
  };
  ServiceLoop(const Clock& clock, Netlink& netlink, Hooks hooks);
  ~ServiceLoop();

  // Opens the address watch (a failure only leaves changes unseen until the
  // next turn that manages to open one).
  void OpenWatch();
  void Turn();

 private:
  const Clock& clock_;
  Netlink& netlink_;
  Hooks hooks_;
  std::unique_ptr<NetlinkWatcher> watch_;
  uint64_t turns_ = 0;
  int lastReload_ = -1;  // hour * 60 + minute of the last reload asked for
};

class FirewallService final : public ServiceHost {
 public:
  explicit FirewallService(FirewallParts parts);
  int Run(int argc, char** argv) override;
  void Stop() override;

 private:
  FirewallParts parts_;
};

// The program: the process's log client, the Linux packet library and
// netlink, and the service host over the command line.
int FirewallMain(int argc, char** argv);

}  // namespace zr::fw
