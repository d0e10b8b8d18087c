/*
 * Turns each enabled port-mapping record into driver capture rules and DNAT lookup entries. For
 * each record it resolves the device name to a line, builds one DnatTarget that every port of the
 * record shares, appends one rule for LAN traffic from the internal ports and one for the external
 * ports, then writes per-port entries keyed by external port, internal port and server.
 * BuildPortMaps only adds: it never empties the maps, the rule arrays or the server table itself.
 */
#include "nat/translate/PortMap.h"

#include "policy/IpMacBinding.h"

namespace zr::nat {

// Only the six maps are emptied; the rule arrays and the server table are left as they are.
void PortMapTable::Clear() {
  dnatTcpByExternal.clear();
  dnatUdpByExternal.clear();
  dnatTcpByInternal.clear();
  dnatUdpByInternal.clear();
  dnatTcpByServer.clear();
  dnatUdpByServer.clear();
}

void BuildPortMaps(const console::NaptRuleFile& file, const PortMapContext& context, PortMapTable& maps,
                   DriverRuleArrays& rules, policy::DnatServerTable& servers) {
  for (const console::PortMapRecord& record : file.records) {
    // A disabled record yields no rules, no map entries and no server.
    if (record.enabled == 0) continue;
    const bool isTcp = record.protocol == console::napt::kProtocolTcp;
    // Without a lineOfDevice callback every record gets kNoLineValue.
    const int found = context.lineOfDevice ? context.lineOfDevice(record.deviceName) : -1;
    const uint32_t line = found >= 0 ? static_cast<uint32_t>(found) : kNoLineValue;

    DnatTarget target;
    target.lanAdapter = context.lanAdapter;
    target.lanAdapterMac = context.lanMac;
    target.serverIp = record.server;
    target.line = line;
    // External 8080 and internal 80 give +8000.
    target.portDelta = static_cast<int32_t>(record.externalFirst) - static_cast<int32_t>(record.internalFirst);

    CaptureRule fromServer;
    fromServer.code = kKindPortMap;
    fromServer.address1 = context.lanNetwork;
    fromServer.mask1 = context.lanMask;
    fromServer.flag1 = 1;
    fromServer.address2 = context.lanNetwork;
    fromServer.mask2 = context.lanMask;
    fromServer.flag2 = 0;
    fromServer.range1First = 0;
    fromServer.range1Last = 65535;
    fromServer.range2First = record.internalFirst;
    fromServer.range2Last = record.internalLast;

    // Only the port ranges are set; the address fields keep CaptureRule's defaults.
    CaptureRule toExternal;
    toExternal.code = kKindPortMap;
    toExternal.range1First = record.externalFirst;
    toExternal.range1Last = record.externalLast;
    toExternal.range2First = 0;
    toExternal.range2Last = 65535;

    rules.arrays[isTcp ? DriverRuleArrays::kTcpFromServers : DriverRuleArrays::kUdpFromServers].push_back(fromServer);
    rules.arrays[isTcp ? DriverRuleArrays::kTcpToExternal : DriverRuleArrays::kUdpToExternal].push_back(toExternal);

    auto& byExternal = isTcp ? maps.dnatTcpByExternal : maps.dnatUdpByExternal;
    auto& byInternal = isTcp ? maps.dnatTcpByInternal : maps.dnatUdpByInternal;
    auto& byServer = isTcp ? maps.dnatTcpByServer : maps.dnatUdpByServer;
    // The maps align the last ports of the two ranges (the console writes
    // ranges of equal length, where this and portDelta agree).
    const int32_t shift = static_cast<int32_t>(record.internalLast) - static_cast<int32_t>(record.externalLast);
    // p is 32-bit so the loop ends even when externalLast is 65535. Internal 80-89 and external
    // 8080-8089 give shift -8000, so 8085 maps to 85; internal 80-85 with external 8080-8089 gives
    // -8004, so 8080 maps to 76.
    for (uint32_t p = record.externalFirst; p <= record.externalLast; ++p) {
      const auto internal = static_cast<uint16_t>(static_cast<int32_t>(p) + shift);
      byExternal[PortMapTable::PortKey(static_cast<uint16_t>(p), line)] = target;
      byInternal[PortMapTable::PortKey(internal, line)] = target;
      // A later record with the same key overwrites the earlier entry in all three maps.
      byServer[PortMapTable::ServerKey(record.server, internal)] = line;
    }
    servers.AddServer(record.server);
  }
}

}  // namespace zr::nat
