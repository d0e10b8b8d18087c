/*
 * Records every request, then answers from the map set by the test: first the exact interface's
 * entry, then the ifindex-0 entry, else ETIMEDOUT.
 */
#include "platform/arp/fake_arp_probe.h"

namespace zr {

Result<MacAddress> FakeArpProbe::Probe(const ArpRequest& request) {
  std::lock_guard lock(mu_);
  probes.push_back(request);
  if (request.timeoutMs < 1 || request.timeoutMs > 5000) return MakeError(EINVAL, "ARP time-out out of range");
  auto it = answers.find({request.ifindex, request.target});
  if (it == answers.end()) it = answers.find({0, request.target});
  if (it == answers.end()) return MakeError(ETIMEDOUT, "no ARP reply");
  return it->second;
}

}  // namespace zr
