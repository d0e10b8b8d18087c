// Interfaces, neighbours and change notifications set by a test.
#pragma once

#include <map>
#include <utility>

#include "platform/netlink/Netlink.h"

namespace zr {

class FakeNetlink final : public Netlink {
 public:
  FakeNetlink();
  ~FakeNetlink() override;

  // What ListInterfaces answers (unless `listFailure` is set).
  std::vector<InterfaceInfo> interfaces;
  std::optional<Error> listFailure;
  // (ifindex, network-order address) -> hardware address.
  std::map<std::pair<uint32_t, uint32_t>, MacAddress> neighbours;
  std::optional<Error> watchFailure;

  int lists = 0, lookups = 0;

  // Makes every watcher made so far report a change at its next Drain (and
  // become readable).
  void NotifyChange();

  Result<std::vector<InterfaceInfo>> ListInterfaces() override;
  Result<MacAddress> LookupNeighbour(uint32_t ifindex, uint32_t address) override;
  Result<std::unique_ptr<NetlinkWatcher>> Watch() override;

  // Helpers to build interfaces in tests. Addresses are dotted text.
  static InterfaceInfo Ethernet(uint32_t ifindex, std::string name, MacAddress mac,
                                std::vector<std::pair<std::string, int>> addresses,
                                std::string gateway = "", uint32_t mtu = 1500);
  static InterfaceInfo Ppp(uint32_t ifindex, std::string name, std::string address, std::string peer,
                           uint32_t mtu = 1492);

  struct Shared;  // the eventfd and pending counts the watchers share

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace zr
