// The directory the programs write their own files to (the URL logs of
// ZRNat, the firewall's error log). The original put them beside the
// program; here they go where a Linux administrator looks for logs.
#pragma once

#include <string>

namespace zr {

// $ZR_LOG_DIR, else "/var/log/zr/" (the units' LogsDirectory); always ends
// with '/', so file names are appended directly.
std::string LogDirectory();

}  // namespace zr
