// The DNS servers of a line: the engine relays LAN queries to them and pings
// them when its packet threads start.
//
// Where they come from: a per-interface file in resolv.conf format,
// <settingsDir>/<name>.conf ("nameserver a.b.c.d" lines), when it exists
// and names at least one IPv4 server; else the nameservers of the system's
// /etc/resolv.conf. The per-interface files are what an administrator, or a
// pppd ip-up hook copying /etc/ppp/resolv.conf (usepeerdns), writes for a
// line whose servers differ from the host's own.
//
// Byte order: addresses are u32 in NETWORK order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"

namespace zr {

inline constexpr const char* kDefaultDnsSettingsDir = "/etc/zr/resolv.d";

// The IPv4 "nameserver" addresses of a resolv.conf text, in order (IPv6
// servers, comments and other options are skipped).
std::vector<uint32_t> ParseNameservers(std::string_view text);

// Error codes: EINVAL for a name that is no interface or link name, ENOENT
// when neither the interface's file nor the system file names a server.
class DnsServers {
 public:
  virtual ~DnsServers() = default;
  // `name` is the interface name (or the dial-up link name) of the line.
  virtual Result<std::vector<uint32_t>> ServersFor(const std::string& name) = 0;
};

std::unique_ptr<DnsServers> MakeFileDnsServers(std::string settingsDir = kDefaultDnsSettingsDir,
                                               std::string resolvConf = "/etc/resolv.conf");

class FakeDnsServers final : public DnsServers {
 public:
  // Per name; `fallback` for names not listed (empty: ENOENT).
  std::vector<std::pair<std::string, std::vector<uint32_t>>> perName;
  std::vector<uint32_t> fallback;
  Result<std::vector<uint32_t>> ServersFor(const std::string& name) override;
};

}  // namespace zr
