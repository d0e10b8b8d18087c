// ARP answers set by a test.
#pragma once

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/arp/ArpProbe.h"

namespace zr {

class FakeArpProbe final : public ArpProbe {
 public:
  // (ifindex, network-order address) -> MAC of the host that answers.
  // ifindex 0 in a key answers on every interface.
  std::map<std::pair<uint32_t, uint32_t>, MacAddress> answers;
  std::vector<ArpRequest> probes;  // every request, in order

  Result<MacAddress> Probe(const ArpRequest& request) override;

  void Answer(uint32_t target, MacAddress mac, uint32_t ifindex = 0) {
    std::lock_guard lock(mu_);
    answers[{ifindex, target}] = mac;
  }
  void Forget(uint32_t target, uint32_t ifindex = 0) {
    std::lock_guard lock(mu_);
    answers.erase({ifindex, target});
  }
  size_t ProbeCount() {
    std::lock_guard lock(mu_);
    return probes.size();
  }

 private:
  std::mutex mu_;  // the DHCP server probes from two threads
};

}  // namespace zr
