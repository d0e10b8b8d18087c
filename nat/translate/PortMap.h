// Port mapping (DNAT): the console's "NaptRuleFile.rul" turned into the
// lookup maps of the inbound and reply handlers and into the capture rules
// that make the packet path report the mapped traffic with kind 8.
//
// The maps are built when the packet handle thread starts and only that
// thread reads them; a changed file takes effect at the next start. The
// servers' Ethernet addresses, which the main loop learns while the
// handlers forward, live apart in policy::DnatServerTable.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "console/NaptRuleFile.h"
#include "nat/core/DriverLink.h"
#include "nat/core/PacketHandlers.h"

namespace zr::policy {
class DnatServerTable;
}

namespace zr::nat {

// The line value of a rule whose device is no present line: its map keys
// never match a real line.
inline constexpr uint32_t kNoLineValue = 0xFFFFFFFFu;

struct DnatTarget {
  uint32_t lanAdapter = 0;    // the LAN adapter the server is reached through
  MacAddress lanAdapterMac{};  // that adapter's own Ethernet address
  uint32_t serverIp = 0;      // numeric
  uint32_t line = 0;
  int32_t portDelta = 0;      // first external port - first internal port
  bool operator==(const DnatTarget&) const = default;
};

struct PortMapTable {
  // Keys: (port << 16) + line for ByExternal and ByInternal;
  // (server address << 16) + internal port for ByServer (only the low 16
  // bits of the address take part: two servers that differ only in the
  // upper half share keys, and the later rule wins).
  std::unordered_map<uint32_t, DnatTarget> dnatTcpByExternal, dnatUdpByExternal;
  std::unordered_map<uint32_t, DnatTarget> dnatTcpByInternal, dnatUdpByInternal;
  std::unordered_map<uint32_t, uint32_t> dnatTcpByServer, dnatUdpByServer;

  void Clear();
  static uint32_t PortKey(uint16_t port, uint32_t line) { return (static_cast<uint32_t>(port) << 16) + line; }
  static uint32_t ServerKey(uint32_t server, uint16_t port) { return (server << 16) + port; }
};

// What the rules are built against.
struct PortMapContext {
  uint32_t lanAdapter = kNoAdapter;
  MacAddress lanMac{};
  uint32_t lanNetwork = 0, lanMask = 0;  // numeric
  // The line 0-3 whose present adapter has this device name, -1 when none.
  std::function<int(const std::string&)> lineOfDevice;
};

// Every enabled record becomes two capture rules (from the server, to the
// external ports) in the protocol's arrays of `rules`, and map entries for
// each external port; each server enters `servers`.
void BuildPortMaps(const console::NaptRuleFile& file, const PortMapContext& context, PortMapTable& maps,
                   DriverRuleArrays& rules, policy::DnatServerTable& servers);

}  // namespace zr::nat
