// Keeping the host's own ephemeral ports out of the engine's translated
// ranges (50000 and above): when it opens, the engine narrows
// net.ipv4.ip_local_port_range so that it ends below 50000, and logs what it
// changed. The old range is not restored at close: the host is better off
// keeping clear of those ports while the engine may start again.
#pragma once

#include <cstdint>
#include <string>

#include "base/Result.h"

namespace zr {

struct PortRangeChange {
  uint32_t oldLow = 0, oldHigh = 0;
  uint32_t newLow = 0, newHigh = 0;
  bool changed = false;
};

// The range with its end moved below `limit` (limit - 1 at most). When the
// start would no longer lie below the end, the start moves down too, keeping
// the range at least 1024 ports wide where it can. Pure: for tests.
PortRangeChange NarrowedPortRange(uint32_t low, uint32_t high, uint32_t limit = 50000);

// Reads <procSys>/net/ipv4/ip_local_port_range and writes the narrowed
// range when it differs. Error codes: EINVAL for a file that does not hold
// two numbers, others from the system (EACCES without root).
Result<PortRangeChange> NarrowLocalPortRange(const std::string& procSys = "/proc/sys", uint32_t limit = 50000);

}  // namespace zr
