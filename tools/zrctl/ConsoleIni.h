// The console's three ini files and the parts of GatewayConfig they hold:
// "ZRCtrl.ini" (ports, LAN, WAN lines, line selection, filter level, QoS
// parameters, URL log endings), "DHCP.ini" (the DHCP pool settings) and
// "QosBWAD.ini" (whether QoS is on).
#pragma once

#include <string>

#include "runtime/IniFile.h"
#include "base/Result.h"
#include "tools/zrctl/GatewayConfig.h"

namespace zr::zrctl {

std::string WriteMainIni(const GatewayConfig& config);
std::string WriteDhcpIni(const GatewayConfig& config);
std::string WriteQosIni(const GatewayConfig& config);

// Missing or zero values read as the services' defaults; a value that no
// service could use (a MAC text too short, an address that does not parse)
// is reported with its file, section and key.
Status ReadMainIni(const IniFile& ini, GatewayConfig& config);
Status ReadDhcpIni(const IniFile& ini, GatewayConfig& config);
Status ReadQosIni(const IniFile& ini, GatewayConfig& config);

}  // namespace zr::zrctl
