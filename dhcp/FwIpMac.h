// CFwIPMAC: "is this LAN address in use, and by which MAC". One ARP request
// (an RFC 5227 probe, sender 0.0.0.0, so that asking teaches no host a
// mapping) on the LAN interface, repeated once halfway through a time-out
// of kProbeTimeoutMs; the first host that answers for the address gives its
// MAC. A probe never holds its thread longer than the time-out.
//
// Each thread that probes has its own instance (the receive thread and the
// liveness thread), as each owns its own probe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dhcp/DhcpMessage.h"
#include "platform/arp/ArpProbe.h"
#include "platform/netlink/Netlink.h"
#include "base/Result.h"

namespace zr::dhcp {

// The LAN interface: the one that holds the configured LAN address.
struct LanLink {
  uint32_t ifindex = 0;
  std::string name;
};
// lanIp in host order; ENODEV when no interface holds it.
Result<LanLink> FindLanLink(Netlink& netlink, uint32_t lanIp);

enum class ProbeAnswer {
  kAnswered,  // a host answered: the address is in use by that MAC
  kSilent,    // nobody answered within the time-out: the address is free
  kFailed,    // the probe could not be made (no interface, no permission)
};

class CFwIPMAC {
 public:
  static constexpr int kProbeTimeoutMs = 300;
  static constexpr int kProbeAttempts = 2;

  CFwIPMAC(std::unique_ptr<ArpProbe> probe, Netlink& netlink);

  // Finds the LAN interface of lanIp (host order); false when the probe
  // cannot work there.
  bool init(uint32_t lanIp);
  // ip in network order, as the original's callers held it; true when some
  // host answers for it, with its MAC in mac.
  bool GetReMoteIPMAC(uint32_t ipNetworkOrder, Mac& mac);
  // The same question with the three outcomes told apart (ip in host order).
  ProbeAnswer Ask(uint32_t ip, Mac& mac);

  const LanLink& Link() const { return link_; }

 private:
  std::unique_ptr<ArpProbe> probe_;
  Netlink& netlink_;
  LanLink link_;
  bool ready_ = false;
};

}  // namespace zr::dhcp
