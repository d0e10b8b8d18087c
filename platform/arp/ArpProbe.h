// "Is this address in use, and by which MAC": one ARP request on an
// interface through AF_PACKET, and the reply's sender hardware address.
//
// The DHCP server asks it before it offers an address and when it checks
// that leased hosts are still there; the NAT engine asks it for the MAC of a
// line's gateway and of port-mapped LAN servers. A probe never blocks longer
// than its time-out (kDefaultArpTimeoutMs unless told otherwise) and sends
// one request, or `attempts` requests spread over the time-out.
//
// Byte order: IPv4 addresses are u32 in NETWORK order, as the DHCP server's
// and the engine's GetReMoteIPMAC callers hold them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/Result.h"

namespace zr {

using MacAddress = std::array<uint8_t, 6>;

inline constexpr int kDefaultArpTimeoutMs = 300;

struct ArpRequest {
  uint32_t ifindex = 0;
  uint32_t target = 0;   // network order: the address asked about
  // Network order: our address on that interface, written as the request's
  // sender address. 0 sends an RFC 5227 probe (sender 0.0.0.0), which asks
  // without teaching anyone a mapping: right for "is this address free".
  uint32_t sender = 0;
  int timeoutMs = kDefaultArpTimeoutMs;
  int attempts = 1;      // requests sent, evenly spread over the time-out
};

// Error codes: ETIMEDOUT when nobody answered in time (the address is free),
// ENODEV for an interface that is missing or has no Ethernet address, EINVAL
// for a bad request (time-out outside 1..5000 ms), EPERM without CAP_NET_RAW.
class ArpProbe {
 public:
  virtual ~ArpProbe() = default;
  // The sender hardware address of the first ARP reply (or request: a host
  // that is itself probing for the same address also uses it) whose sender
  // protocol address is `target`.
  virtual Result<MacAddress> Probe(const ArpRequest& request) = 0;
};

// Thread use: one probe object per thread (the DHCP server keeps one for its
// receive thread and one for its liveness thread); each Probe opens and
// closes its own socket, so objects share nothing.
std::unique_ptr<ArpProbe> MakeLinuxArpProbe();

}  // namespace zr
