// The registry values of a configuration: "inipath" under the console key,
// the NAT's session time-outs and the dialer's entries with their enciphered
// credentials.
#pragma once

#include <string>
#include <string_view>

#include "platform/registry/Registry.h"
#include "base/Result.h"
#include "tools/zrctl/GatewayConfig.h"

namespace zr::zrctl {

// All of them in one Registry::Update. Dialer entries that the configuration
// no longer names lose their sub-key (and with it their credentials).
Status WriteRegistryConfig(Registry& registry, const GatewayConfig& config, const std::string& iniPath);
// The time-outs (defaults for missing values) and the dialer's entries.
Status ReadRegistryConfig(Registry& registry, GatewayConfig& config);

// A dialer entry name zrctl writes: it becomes a registry key component and
// the pppd peer file /etc/ppp/peers/NAME, so it is kept to letters, digits,
// '.', '_' and '-', not starting with '.' or '-', at most 64 characters (the
// dialer's own rule, ValidEntryName).
bool IsDialEntryName(std::string_view name);

}  // namespace zr::zrctl
