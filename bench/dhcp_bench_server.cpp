// LanDhcp for the benchmark only: the same program, but the ARP probe
// answers at once that nobody uses the address, so the figure shows the
// server's own cost without the probe's time-out (which dominates by
// design: every new offer waits for the wire's silence).
#include "dhcp/DhcpService.h"
#include "platform/arp/ArpProbe.h"

namespace {
class SilentLan final : public zr::ArpProbe {
 public:
  zr::Result<zr::MacAddress> Probe(const zr::ArpRequest&) override {
    return zr::MakeError(ETIMEDOUT, "nobody answers (benchmark)");
  }
};
}  // namespace

int main(int argc, char** argv) {
  return zr::dhcp::LanDhcpMain(argc, argv, [] { return std::make_unique<SilentLan>(); });
}
