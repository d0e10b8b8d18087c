// The packet library on Linux: filter rules in the firewall's own nftables
// table (NftRuleText.h says what a table means), rule hits read back from
// NFLOG by a thread of its own, adapters from rtnetlink.
//
// Adapters are the system's interfaces (handle = interface index, MAC,
// name), loopback left out. Every PPP interface together (every
// point-to-point link: PPP, or a tun standing in for it) is one dial-up
// adapter, kDialUpHandle, listed under both names the console's dial-up
// lines look for; it is listed whether a link is up or not, as a line may
// dial after the firewall started.
//
// Changes reach the kernel as one nftables transaction each; between
// BeginRuleUpdate and EndRuleUpdate they are gathered into one. The first
// change after FwInitialize replaces whatever table an earlier run left
// (after a crash its rules stay in force until then).
//
// The shaping calls shape the WAN lines with the kernel's traffic control
// (LineShaper.h: what each call does, and how the dial-up links share the
// dial-up adapter's bandwidth).
#pragma once

#include <cstdint>
#include <memory>

#include "firewall/NftRuleText.h"
#include "firewall/Packet.h"

namespace zr {
class Netlink;
class Nft;
class NflogReader;
class TrafficControl;
}  // namespace zr

namespace zr::fw {

inline constexpr uint32_t kDialUpHandle = 0x80000001;

struct PacketLinuxSettings {
  NftNames names;
};

struct PacketLinuxParts {
  Nft* nft = nullptr;
  NflogReader* nflog = nullptr;
  Netlink* netlink = nullptr;
  TrafficControl* tc = nullptr;  // none: the shaping calls fail
};

// With the Linux nftables, NFLOG, netlink and traffic-control layers.
std::unique_ptr<Packet> MakeLinuxPacket(const PacketLinuxSettings& settings);
// Over the given layers (tests); they must outlive the library.
std::unique_ptr<Packet> MakePacketOver(const PacketLinuxParts& parts, const PacketLinuxSettings& settings);

}  // namespace zr::fw
