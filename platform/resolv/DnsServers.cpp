/*
 * Reads IPv4 nameservers from resolv.conf-style text and picks a line's servers from its own
 * settings file, falling back to the system file. ServersInFile turns an unreadable file into an
 * empty list, which ServersFor treats like a file with no IPv4 server before trying the fallback.
 * FakeDnsServers answers from its own lists instead of files.
 */
#include "platform/resolv/DnsServers.h"

#include <arpa/inet.h>

#include <fstream>
#include <sstream>

#include "platform/netlink/InterfaceName.h"
#include "platform/ras/RemoteAccess.h"

namespace zr {

std::vector<uint32_t> ParseNameservers(std::string_view text) {
  std::vector<uint32_t> servers;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // A line needs at least two words, the first exactly "nameserver"; words after the address are
    // ignored.
    if (!(words >> key >> value) || key != "nameserver") continue;
    in_addr a{};
    // inet_pton returns 1 only for a dotted IPv4 address, so IPv6 servers and malformed entries
    // drop out; s_addr stays in network order.
    if (inet_pton(AF_INET, value.c_str(), &a) == 1) servers.push_back(a.s_addr);
  }
  return servers;
}

namespace {

// The file's servers; empty when it cannot be read.
std::vector<uint32_t> ServersInFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return {};
  std::ostringstream text;
  text << f.rdbuf();
  return ParseNameservers(text.str());
}

class FileDnsServers final : public DnsServers {
 public:
  FileDnsServers(std::string dir, std::string resolvConf) : dir_(std::move(dir)), resolvConf_(std::move(resolvConf)) {}

  Result<std::vector<uint32_t>> ServersFor(const std::string& name) override {
    // The name becomes a file name: an interface name, or a dial-up
    // link's entry name (which may be longer than an interface name can).
    if (!ValidInterfaceName(name) && !ValidEntryName(name))
      return MakeError(EINVAL, "not an interface or link name: " + name);
    std::vector<uint32_t> servers = ServersInFile(dir_ + "/" + name + ".conf");
    // A per-name file that is empty or lists only IPv6 servers counts as missing.
    if (servers.empty()) servers = ServersInFile(resolvConf_);
    if (servers.empty()) return MakeError(ENOENT, "no DNS server for " + name);
    return servers;
  }

 private:
  std::string dir_, resolvConf_;
};

}  // namespace

std::unique_ptr<DnsServers> MakeFileDnsServers(std::string settingsDir, std::string resolvConf) {
  return std::make_unique<FileDnsServers>(std::move(settingsDir), std::move(resolvConf));
}

Result<std::vector<uint32_t>> FakeDnsServers::ServersFor(const std::string& name) {
  for (auto& [n, servers] : perName)
    if (n == name) return servers;
  if (fallback.empty()) return MakeError(ENOENT, "no DNS server for " + name);
  return fallback;
}

}  // namespace zr
