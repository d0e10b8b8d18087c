// The messages of the translation path: the console's string-table texts of
// the refused inbound packets, the full session tables and the port
// mappings, in the user's language.
#pragma once

#include "runtime/StringTable.h"

namespace zr::nat {

enum TranslateStringId : int {
  kStrInboundToLocalPort = 122,   // "SNAT %s try connect local port %d!"
  kStrLawlessIp = 123,            // "Found lawless IP %s!"
  kStrSessionTableFull = 125,     // SNAT %s: connections above the preset number
  kStrNoPortMapping = 126,        // "DNAT %s try connect local %s port %d!"
  kStrServerMacUnknown = 134,     // the server's MAC address could not be learnt
};

const StringTable& TranslateStrings();
inline const char* TranslateText(int id) { return TranslateStrings().Load(id); }

// "%d.%d.%d.%d" of a numeric address in one of ten rotating buffers of the
// calling thread, so that up to ten results can stand in one message.
const char* FormatAddress(uint32_t address);

}  // namespace zr::nat
