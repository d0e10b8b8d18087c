#include "platform/resolv/DnsServers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tests/platform/registry/temp_dir.h"

namespace zr {
namespace {

// Network order, as the layers take addresses.
uint32_t Ip(const char* text) { return inet_addr(text); }

TEST(DnsServers, ParsesIpv4Nameservers) {
  EXPECT_EQ(ParseNameservers("# comment\nsearch lab.example\nnameserver 198.51.100.53\n"
                             "nameserver 2001:db8::53\n  nameserver\t198.51.100.54  # second\n"
                             "nameserver 300.1.1.1\nnameserverx 192.0.2.9\noptions ndots:2\n"),
            (std::vector<uint32_t>{Ip("198.51.100.53"), Ip("198.51.100.54")}));
  EXPECT_TRUE(ParseNameservers("").empty());
}

TEST(DnsServers, InterfaceSettingBeforeTheSystemFile) {
  testing::TempDir dir;
  testing::WriteBytes(dir / "resolv.conf", "nameserver 192.0.2.53\n");
  testing::WriteBytes(dir / "wan2.conf", "nameserver 203.0.113.53\nnameserver 203.0.113.54\n");
  testing::WriteBytes(dir / "wan3.conf", "nameserver 2001:db8::1\n");  // no IPv4 server: not a setting
  std::unique_ptr<DnsServers> dns = MakeFileDnsServers(dir.Path(), dir / "resolv.conf");

  EXPECT_EQ(*dns->ServersFor("wan2"), (std::vector<uint32_t>{Ip("203.0.113.53"), Ip("203.0.113.54")}));
  EXPECT_EQ(*dns->ServersFor("wan1"), std::vector<uint32_t>{Ip("192.0.2.53")});
  EXPECT_EQ(*dns->ServersFor("wan3"), std::vector<uint32_t>{Ip("192.0.2.53")});
  EXPECT_EQ(dns->ServersFor("../resolv").error().code, EINVAL);

  // A dial-up line's setting is named after its entry, which may be longer
  // than any interface name; names that could leave the directory are not.
  const std::string entry = "office-dsl-provider-line-two";
  testing::WriteBytes(dir / (entry + ".conf"), "nameserver 198.18.3.53\n");
  EXPECT_EQ(*dns->ServersFor(entry), std::vector<uint32_t>{Ip("198.18.3.53")});
  for (const char* bad : {"a/b", "..", "-x", "a b"}) EXPECT_EQ(dns->ServersFor(bad).error().code, EINVAL) << bad;

  std::unique_ptr<DnsServers> none = MakeFileDnsServers(dir.Path(), dir / "missing.conf");
  EXPECT_EQ(none->ServersFor("wan1").error().code, ENOENT);
}

}  // namespace
}  // namespace zr
