/*
 * Keeps the kernel's local port range, read from and written to ip_local_port_range under the
 * given /proc/sys root, below a limit. NarrowedPortRange computes the new range without touching
 * the system. NarrowLocalPortRange reads the current pair, checks it, asks NarrowedPortRange for a
 * new range, and writes it back only when it changed. The returned change holds both the old and
 * the new bounds.
 */
#include "platform/sysctl/PortRange.h"

#include <cerrno>
#include <cstdio>

namespace zr {

PortRangeChange NarrowedPortRange(uint32_t low, uint32_t high, uint32_t limit) {
  PortRangeChange c{low, high, low, high, false};
  // Unchanged when every port is already below the limit; for example 32768-60999 with limit
  // 61000.
  if (high < limit) return c;
  c.newHigh = limit - 1;
  // If the old low no longer lies below the new high, the range is rebuilt to end at limit - 1.
  // Example: 50000-60999 with limit 40000 gives newHigh 39999 and newLow 38975, while a newHigh of
  // 2048 or less gives a low of 1, or 0 when newHigh is 1 or 0.
  if (c.newLow >= c.newHigh) c.newLow = c.newHigh > 1024 + 1024 ? c.newHigh - 1024 : (c.newHigh > 1 ? 1 : 0);
  c.changed = true;
  return c;
}

Result<PortRangeChange> NarrowLocalPortRange(const std::string& procSys, uint32_t limit) {
  std::string path = procSys + "/net/ipv4/ip_local_port_range";
  // The 'e' mode flag opens the file with close-on-exec.
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return ErrnoError("open " + path);
  unsigned low = 0, high = 0;
  int n = std::fscanf(f, "%u %u", &low, &high);
  std::fclose(f);
  // Both numbers must be read and each must fit a 16-bit port.
  if (n != 2 || low > 65535 || high > 65535) return MakeError(EINVAL, path + " does not hold a port range");
  PortRangeChange c = NarrowedPortRange(low, high, limit);
  if (!c.changed) return c;
  f = std::fopen(path.c_str(), "we");
  if (!f) return ErrnoError("open " + path + " for writing");
  // The kernel takes the whole range in one write and refuses a bad one at
  // that write or at the close.
  bool ok = std::fprintf(f, "%u %u\n", c.newLow, c.newHigh) > 0;
  ok = std::fflush(f) == 0 && ok;
  // The errno from the write or the flush is kept, because fclose may set errno again; if none was
  // set, fclose's errno is used.
  int err = errno;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return ErrnoError("write " + path, err ? err : errno);
  return c;
}

}  // namespace zr
