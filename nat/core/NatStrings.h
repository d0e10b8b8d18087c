// The engine's string table: the configuration and binding errors that the
// console shows (ids 102 to 119 carry the console's error numbers 4000 to
// 4016 and 4999) and the few other messages of the engine.
#pragma once

#include "runtime/StringTable.h"

namespace zr::nat {

enum NatStringId : int {
  kStrNoIniPath = 102,          // 4000
  kStrLanAdapterConfig = 103,   // 4001
  kStrAdapterError = 104,       // 4002
  kStrWanAdapterInvalid = 105,  // 4003
  kStrWanGatewayMac = 106,      // 4004
  kStrDnatRuleFile = 107,       // 4005
  kStrAlreadyRunning = 108,     // 4006
  kStrNotInitialised = 109,     // 4007
  kStrAdapterMac = 110,         // 4008
  kStrLanNoAddress = 111,       // 4009
  kStrLanAddressInvalid = 112,  // 4010
  kStrLanIpMissing = 113,       // 4011
  kStrLanMaskMissing = 114,     // 4012
  kStrDnsError = 115,           // 4013
  kStrLanSameAsWan = 116,       // 4014
  kStrLanIpMaskInvalid = 117,   // 4015
  kStrOtherError = 118,         // 4999
  kStrWanGateway = 119,         // 4016
  kStrIpMacFileError = 127,
  kStrIniFileError = 129,
  kStrWholeDay = 131,
  kStrNoWanAdapter = 132,
};

const StringTable& NatStrings();

}  // namespace zr::nat

namespace zr::nat {
// Logs the text of a string id at level 0; each id is its own call site for
// the repeat suppression, so an error that stays is logged once.
void LogNatString(int id);
}  // namespace zr::nat
