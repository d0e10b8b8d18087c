// The firewall's string table: the notices it shows and the wording of its
// rule-hit log lines, in English and Chinese.
#pragma once

#include "runtime/StringTable.h"

namespace zr::fw {

enum FirewallStringId : int {
  kStrRuleFileUnreadable = 105,
  kStrAllocateFailed = 106,
  kStrSocketCreateFailed = 107,
  kStrSocketListenFailed = 108,
  kStrRuleHitPorts = 110,  // TCP/UDP hit: protocol, name, description, action, addresses, ports
  kStrRuleHitIcmp = 111,   // ICMP hit: name, description, action, addresses, type, code
  kStrRejected = 112,
  kStrPassed = 113,
  kStrAlreadyRunning = 117,
  kStrAdaptersUnusable = 118,
  kStrDriverNotLoaded = 119,
  kStrServiceName = 122,
};

const StringTable& FirewallStrings();
inline const char* FwText(int id) { return FirewallStrings().Load(id); }

// The caption of the firewall's notices.
inline constexpr char kFirewallCaption[] = "VEDivezuzu";

}  // namespace zr::fw
