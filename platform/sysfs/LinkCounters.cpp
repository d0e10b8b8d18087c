/*
 * Reads a network interface's received and sent byte totals from two text files under a root
 * directory, one number per file, behind the LinkCounters interface; the fake answers from a map
 * instead. Read checks the name first, then reads rx before tx and stops at the first failure.
 */
#include "platform/sysfs/LinkCounters.h"

#include <cerrno>
#include <cstdio>

#include "platform/netlink/InterfaceName.h"

namespace zr {
namespace {

// Opens close-on-exec ("e") and reads one unsigned decimal number. An unopenable file gives the
// system's errno; text without a leading number gives EINVAL.
Result<uint64_t> ReadCounter(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return ErrnoError("open " + path);
  unsigned long long value = 0;
  int n = std::fscanf(f, "%llu", &value);
  std::fclose(f);
  if (n != 1) return MakeError(EINVAL, path + " holds no number");
  return static_cast<uint64_t>(value);
}

class SysfsLinkCounters final : public LinkCounters {
 public:
  explicit SysfsLinkCounters(std::string root) : root_(std::move(root)) {}

  Result<LinkByteCounts> Read(const std::string& name) override {
    // The name becomes part of a path: only a real interface name may.
    if (!ValidInterfaceName(name)) return MakeError(EINVAL, "not an interface name: " + name);
    // E.g. root /sys/class/net and name eth0 give /sys/class/net/eth0/statistics/.
    std::string dir = root_ + "/" + name + "/statistics/";
    Result<uint64_t> rx = ReadCounter(dir + "rx_bytes");
    if (!rx) return rx.error();
    Result<uint64_t> tx = ReadCounter(dir + "tx_bytes");
    if (!tx) return tx.error();
    return LinkByteCounts{*rx, *tx};
  }

 private:
  std::string root_;
};

}  // namespace

std::unique_ptr<LinkCounters> MakeSysfsLinkCounters(std::string root) {
  return std::make_unique<SysfsLinkCounters>(std::move(root));
}

Result<LinkByteCounts> FakeLinkCounters::Read(const std::string& name) {
  auto it = counts.find(name);
  if (it == counts.end()) return MakeError(ENOENT, "no interface " + name);
  return it->second;
}

}  // namespace zr
