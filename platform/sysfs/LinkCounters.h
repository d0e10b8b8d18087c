// Traffic counters of a line: the byte totals the kernel keeps per interface
// in /sys/class/net/<if>/statistics/{rx,tx}_bytes. The engine samples them
// once a second and turns the differences into its line rates.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/Result.h"

namespace zr {

struct LinkByteCounts {
  uint64_t rxBytes = 0;  // received on the interface since it was created
  uint64_t txBytes = 0;  // sent
};

// Error codes: EINVAL for a name that is no interface name (checked before
// it becomes part of a path), ENOENT when the interface does not exist.
class LinkCounters {
 public:
  virtual ~LinkCounters() = default;
  virtual Result<LinkByteCounts> Read(const std::string& interfaceName) = 0;
};

// Reads <root>/<name>/statistics/rx_bytes and tx_bytes; root defaults to
// /sys/class/net (tests give a directory of their own).
std::unique_ptr<LinkCounters> MakeSysfsLinkCounters(std::string root = "/sys/class/net");

class FakeLinkCounters final : public LinkCounters {
 public:
  std::map<std::string, LinkByteCounts> counts;  // a missing name: ENOENT
  Result<LinkByteCounts> Read(const std::string& interfaceName) override;
};

}  // namespace zr
