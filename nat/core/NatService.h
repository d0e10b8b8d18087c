// The NAT engine as a service: Run creates the single-instance stop event,
// opens the driver and runs the manager's main loop; Stop only signals, from
// any thread or from another process ("ZRNat -e").
#pragma once

#include <functional>
#include <memory>

#include "nat/core/NatManager.h"
#include "runtime/ServiceHost.h"

namespace zr::nat {

class DriverLink;
class PacketThreads;

// What Run builds the manager from; the program entry wires the Linux
// pieces, tests wire fakes.
struct NatServiceParts {
  DriverLink* driver = nullptr;
  PacketThreads* threads = nullptr;
  RunFlagWords* flags = nullptr;
  // Builds the hooks once the manager exists (they may need the driver and
  // the manager); may be empty.
  std::function<NatHooks(NatManager&)> hooks;
};

extern const ServiceNames kNatServiceNames;

// [ServicePort] Natport of the console ini file, 963 when it cannot be read.
uint16_t ReadControlPort();

class NatService final : public ServiceHost {
 public:
  explicit NatService(NatServiceParts parts);
  int Run(int argc, char** argv) override;
  void Stop() override;

 private:
  NatServiceParts parts_;
};

}  // namespace zr::nat
