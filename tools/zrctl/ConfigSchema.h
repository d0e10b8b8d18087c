// The readable configuration (JSON, comments allowed) and its one mapping to
// and from GatewayConfig. apply parses with ParseConfig; show prints with
// ConfigToJson; both use the same names, ranges and defaults, so what show
// prints applies back to the same bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/Result.h"
#include "tools/zrctl/GatewayConfig.h"

namespace zr::zrctl {

using Json = nlohmann::ordered_json;

// The parts of the configuration, by the file (or store) that holds them:
// show prints only the parts of the file it reads.
enum Part : uint32_t {
  kPartDir = 1u << 0,  // "consoleDir"
  kPartMainIni = 1u << 1,
  kPartQosIni = 1u << 2,
  kPartDhcpIni = 1u << 3,
  kPartNapt = 1u << 4,
  kPartAccessService = 1u << 5,
  kPartUserDefine = 1u << 6,
  kPartSchedule = 1u << 7,
  kPartWebPort = 1u << 8,
  kPartUrlList = 1u << 9,
  kPartIpMac = 1u << 10,
  kPartFilter1 = 1u << 11,  // .. kPartFilter1 << 3 for level 4
  kPartQosSend = 1u << 15,
  kPartQosReceive = 1u << 16,
  kPartDhcpHold = 1u << 17,
  kPartDhcpRange = 1u << 18,
  kPartRegistry = 1u << 19,  // NAT time-outs and the dialer
  kPartAll = (1u << 20) - 1,
};
inline constexpr uint32_t FilterPart(int level) { return kPartFilter1 << (level - 1); }

// Gives the dialer's key text when a credential has to be enciphered or shown.
using KeyTextSource = std::function<Result<std::string>()>;

// Errors name the file, the JSON pointer and the reason:
//   "gw.json: /portMappings/0/external: port range 8081-8080 is reversed".
Result<GatewayConfig> ParseConfig(std::string_view text, std::string_view fileName, const KeyTextSource& keyText);

struct ShowOptions {
  bool revealCredentials = false;  // print the dialer's user and password in clear
  KeyTextSource keyText;           // needed only to reveal
};
Result<Json> ConfigToJson(const GatewayConfig& config, uint32_t parts, const ShowOptions& options = {});

}  // namespace zr::zrctl
