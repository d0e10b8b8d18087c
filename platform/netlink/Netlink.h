// The machine's network interfaces as the NAT engine asks about them: which
// interfaces exist (index, name, hardware address, MTU, kind, state), their
// IPv4 addresses, the point-to-point peer of a dial-up link, the default-route
// gateway through each interface, the neighbour (ARP) table, and a watcher
// that says when an address or a link changed.
//
// On Linux this is rtnetlink through libnl-route (NetlinkLinux.cpp); unit
// tests use FakeNetlink.
//
// Byte order: every IPv4 address and mask in this header is a u32 in
// NETWORK order (the bytes as they stand in a packet: 192.0.2.1 is the bytes
// c0 00 02 01 in memory), as the kernel reports them and as the engine keeps
// addresses inside packets. Use ntohl() for the numeric a*2^24+... form.
//
// The interface index stands where the driver's adapter handle stood, and the
// interface name where the adapter's GUID name stood.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netlink/InterfaceName.h"
#include "base/Result.h"

namespace zr {

using MacAddress = std::array<uint8_t, 6>;

// ARPHRD_* values the engine tells apart (linux/if_arp.h).
inline constexpr uint16_t kHwEther = 1;       // ARPHRD_ETHER: veth, bridges, NICs
inline constexpr uint16_t kHwPpp = 512;       // ARPHRD_PPP: pppd links
inline constexpr uint16_t kHwLoopback = 772;  // ARPHRD_LOOPBACK
inline constexpr uint16_t kHwNone = 0xFFFE;   // ARPHRD_NONE: tun links (IP, no link header)

struct InterfaceAddress {
  uint32_t address = 0;    // network order: IFA_LOCAL (the interface's own address)
  uint32_t mask = 0;       // network order, from the prefix length
  uint8_t prefixLength = 0;
  uint32_t peer = 0;       // network order: the far end of a point-to-point
                           // address (IFA_ADDRESS when it differs), else 0
};

struct InterfaceInfo {
  uint32_t ifindex = 0;
  std::string name;              // "eth0", "wan1", "ppp0"
  std::array<uint8_t, 8> hwAddress{};  // hardware address, hwLength bytes used
  uint8_t hwLength = 0;          // 6 on Ethernet, 0 on PPP
  uint32_t mtu = 0;
  uint16_t hwType = 0;           // ARPHRD_*: kHwEther, kHwPpp, kHwNone, ...
  bool up = false;               // administratively up (IFF_UP)
  bool running = false;          // carrier and operational (IFF_RUNNING)
  // IPv4 addresses in the kernel's order (the primary of each subnet first,
  // then its secondaries), as "ip -4 addr show" lists them.
  std::vector<InterfaceAddress> addresses;
  // Gateway of the default route (0.0.0.0/0 in the main table) that leaves
  // through this interface; 0 when there is none or the route has no
  // gateway (a PPP link routes straight to its peer). Network order.
  uint32_t defaultGateway = 0;
  bool hasDefaultRoute = false;  // a default route leaves through it (with or without gateway)

  // The first six bytes of the hardware address (zero when shorter).
  MacAddress Mac() const;
  // A link that carries bare IP packets to one peer, with no link header
  // and no hardware address: pppd's PPP links, and tun links, which report
  // no hardware type at all and stand in for PPP where a user-space
  // daemon carries the link.
  bool IsPointToPoint() const { return hwType == kHwPpp || hwType == kHwNone; }
};

// Finds an interface by exact name in a list; nullptr when none.
const InterfaceInfo* FindInterface(const std::vector<InterfaceInfo>& list, std::string_view name);
const InterfaceInfo* FindInterface(const std::vector<InterfaceInfo>& list, uint32_t ifindex);

// Tells the engine's main loop that addresses or links changed. Drain never
// blocks; Fd can be polled for readability when the caller wants to sleep.
class NetlinkWatcher {
 public:
  virtual ~NetlinkWatcher() = default;
  virtual int Fd() const = 0;
  // Reads every notification waiting and answers whether any of them was an
  // IPv4 address or link change. A lost notification (socket overflow) also
  // counts as a change, since the caller must then re-read everything.
  virtual Result<bool> Drain() = 0;
};

// Error codes: ENOENT for a neighbour that is not known, others from the
// system (EPERM, ENOBUFS, ...).
class Netlink {
 public:
  virtual ~Netlink() = default;
  // Every interface with its addresses and default gateway, by ifindex order.
  // Allocates: for the main loop, never for the packet path.
  virtual Result<std::vector<InterfaceInfo>> ListInterfaces() = 0;
  // The hardware address the neighbour table holds for `address` (network
  // order) on `ifindex`, when the entry is usable (reachable, stale, delay,
  // probe, permanent or noarp); ENOENT otherwise. Sends nothing on the wire:
  // ArpProbe asks the wire.
  virtual Result<MacAddress> LookupNeighbour(uint32_t ifindex, uint32_t address) = 0;
  // A watcher subscribed to IPv4 address and link changes (RTMGRP_LINK,
  // RTMGRP_IPV4_IFADDR).
  virtual Result<std::unique_ptr<NetlinkWatcher>> Watch() = 0;
};

// rtnetlink through libnl-route, in the calling process's network namespace.
std::unique_ptr<Netlink> MakeLinuxNetlink();

}  // namespace zr
