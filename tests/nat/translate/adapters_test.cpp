/*
 * Tests AdapterInfo, which selects an interface by its name or by a dial-up link entry and then
 * answers address, gateway, MTU, hardware and DNS queries about it. Also tested are the free
 * AdapterAddresses function, the AdapterSnapshot change tracker and LineAddressTable. The fixture
 * lists a LAN Ethernet, a WAN Ethernet with two addresses and a gateway, and a PPP link. It maps
 * DNS servers by interface or entry name and names one dial-up entry, office, that runs over ppp0.
 * Failures are checked through ErrorText, whose strings are compared verbatim.
 */
#include "nat/translate/Adapters.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>


#include "platform/arp/fake_arp_probe.h"
#include "platform/netlink/fake_netlink.h"
#include "platform/resolv/DnsServers.h"

namespace zr::nat {
namespace {

// Returns the address in network order, as inet_pton writes it; text that does not parse leaves
// the zero-initialised 0.
uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

const MacAddress kLanMac{0x02, 0, 0, 0, 0, 0x01};
const MacAddress kWanMac{0x02, 0, 0, 0, 0, 0x02};
const MacAddress kRouterMac{0x02, 0, 0, 0, 0, 0xfe};

class AdaptersTest : public ::testing::Test {
 protected:
  AdaptersTest() {
    netlink.interfaces = {
        FakeNetlink::Ethernet(2, "lan0", kLanMac, {{"192.0.2.1", 24}}),
        FakeNetlink::Ethernet(3, "wan1", kWanMac, {{"198.51.100.12", 24}, {"198.51.100.13", 24}}, "198.51.100.254", 1500),
        FakeNetlink::Ppp(7, "ppp0", "203.0.113.9", "203.0.113.1"),
    };
    // DNS servers are keyed by name: wan1 by its interface name and office by its entry name, so
    // the dial-up test gets office's server rather than any server of ppp0.
    dns.perName = {{"wan1", {Ip("198.51.100.53"), Ip("198.51.100.54")}}, {"office", {Ip("203.0.113.53")}}};
    links.links = {{"office", "ppp0"}};
    // sources points at the members declared above, so it is valid for each test's whole life.
    sources = {&netlink, &dns, &arp, &links};
  }

  FakeNetlink netlink;
  FakeDnsServers dns;
  FakeArpProbe arp;
  FakeDialupLinks links;
  AdapterSources sources;
};

TEST_F(AdaptersTest, InterfaceNameSelectsTheInterfaceAndAnswersAboutIt) {
  AdapterInfo a(sources);
  // Before any selection, ErrorText already holds the not-initialised message.
  EXPECT_EQ(a.ErrorText(), "网卡没有初始化");
  bool dialup = true;
  // Selecting an Ethernet by interface name overwrites the caller's true with false.
  ASSERT_TRUE(a.SelectAdapter("wan1", dialup));
  EXPECT_FALSE(dialup);
  EXPECT_EQ(a.IfIndex(), 3u);
  EXPECT_EQ(a.AddressCount(), 2);
  EXPECT_EQ(a.FirstAddress(), Ip("198.51.100.12"));
  EXPECT_EQ(a.FirstMask(), Ip("255.255.255.0"));
  EXPECT_EQ(a.GatewayAddress(), Ip("198.51.100.254"));
  EXPECT_EQ(a.HardwareAddress(), kWanMac);
  EXPECT_EQ(a.Mtu(), 1500);
  EXPECT_EQ(a.AdapterType(), kHwEther);
  // The text test is a substring test, as the console's address texts are.
  EXPECT_TRUE(a.HasAddressText("198.51.100.1"));
  EXPECT_TRUE(a.HasAddress(Ip("198.51.100.13")));
  EXPECT_FALSE(a.HasAddress(Ip("198.51.100.14")));

  std::string first, second;
  // Both servers come back as dotted text, in their configured order.
  ASSERT_TRUE(a.GetDnsServers(first, second));
  EXPECT_EQ(first, "198.51.100.53");
  EXPECT_EQ(second, "198.51.100.54");
}

TEST_F(AdaptersTest, DialupLinkNameSelectsItsPppInterface) {
  AdapterInfo a(sources);
  bool dialup = false;
  ASSERT_TRUE(a.SelectAdapter("office", dialup));
  EXPECT_TRUE(dialup);
  EXPECT_EQ(a.InterfaceName(), "ppp0");
  // A point-to-point link reports its own address as its gateway.
  EXPECT_EQ(a.GatewayAddress(), a.FirstAddress());
  uint32_t dns1 = 0, dns2 = 0xdeadbeef;
  // office has only one mapped server, so dns2 keeps the marker value set above.
  ASSERT_TRUE(a.GetDnsAddresses(dns1, dns2));
  EXPECT_EQ(dns1, Ip("203.0.113.53"));
  EXPECT_EQ(dns2, 0xdeadbeefu) << "no second server leaves the output untouched";
}

// pppd's stand-ins (and PPP daemons in user space) carry the link on a tun,
// which reports no hardware type; the entry name may be longer than any
// interface name.
TEST_F(AdaptersTest, DialupLinkOnATunIsPointToPointToo) {
  InterfaceInfo tun = FakeNetlink::Ppp(8, "ppp1", "198.19.17.2", "198.19.17.1", 1400);
  tun.hwType = kHwNone;
  netlink.interfaces.push_back(tun);
  const std::string entry = "office-dsl-provider-line-two-of-the-branch";
  links.links.push_back({entry, "ppp1"});
  AdapterInfo a(sources);
  bool dialup = false;
  ASSERT_TRUE(a.SelectAdapter(entry, dialup));
  EXPECT_TRUE(dialup);
  EXPECT_EQ(a.IfIndex(), 8u);
  EXPECT_EQ(a.Mtu(), 1400);
  EXPECT_EQ(a.GatewayAddress(), Ip("198.19.17.2"));
  // Without hardware, the MAC comes back value-initialised.
  EXPECT_EQ(a.HardwareAddress(), MacAddress{});
  // Named directly by its interface name, the tun is a dial-up line as well.
  ASSERT_TRUE(a.SelectAdapter("ppp1", dialup));
  EXPECT_TRUE(dialup);
}

TEST_F(AdaptersTest, SelectionFailuresLeaveTheirText) {
  struct Case {
    const char* name;
    const char* error;
  };
  netlink.interfaces[1].up = false;  // administratively down: as good as absent
  links.links.push_back({"gone", "ppp9"});  // the link file names no interface there is
  InterfaceInfo bare = FakeNetlink::Ppp(9, "ppp2", "198.19.17.2", "198.19.17.1");
  bare.addresses.clear();  // up, but IPCP has not given it an address (yet)
  netlink.interfaces.push_back(bare);
  links.links.push_back({"bare", "ppp2"});
  // An interface that is down gets the interface-not-found message, and an unknown name gets its
  // own message. A link whose interface is missing and a link whose interface has no address share
  // one message.
  const Case cases[] = {
      {"wan1", "指定的网卡GUID在GetAdaptersInfo()中没有找到!"},
      {"nothing", "指定的网卡描述不是GUID, 在拨号网络中也找不到!"},
      {"gone", "拨号的ip没有在GetAdaptersInfo()中出现!"},
      {"bare", "拨号的ip没有在GetAdaptersInfo()中出现!"},
  };
  // A fresh AdapterInfo per case keeps an earlier error from carrying over, and a failed selection
  // leaves Selected false.
  for (const Case& c : cases) {
    AdapterInfo a(sources);
    bool dialup = false;
    EXPECT_FALSE(a.SelectAdapter(c.name, dialup)) << c.name;
    EXPECT_EQ(a.ErrorText(), c.error) << c.name;
    EXPECT_FALSE(a.Selected());
  }

  // A listing failure gives a fixed prefix, then the error's own message and a newline.
  netlink.listFailure = MakeError(ENOBUFS, "dump interrupted");
  AdapterInfo a(sources);
  bool dialup = false;
  EXPECT_FALSE(a.SelectAdapter("lan0", dialup));
  EXPECT_EQ(a.ErrorText(), "GetAdaptersInfo error dump interrupted\n");
}

TEST_F(AdaptersTest, DnsServersMissingIsReported) {
  AdapterInfo a(sources);
  bool dialup = false;
  // lan0 has no entry in dns.perName, so it has no DNS servers.
  ASSERT_TRUE(a.SelectAdapter("lan0", dialup));
  std::string first, second;
  EXPECT_FALSE(a.GetDnsServers(first, second));
  EXPECT_EQ(a.ErrorText(), "网卡没有指定DNS Server!");
}

TEST_F(AdaptersTest, GatewayMacFromNeighbourTableThenArp) {
  AdapterInfo a(sources);
  bool dialup = false;
  ASSERT_TRUE(a.SelectAdapter("wan1", dialup));
  MacAddress mac{};
  EXPECT_FALSE(a.GatewayMac(mac));
  EXPECT_NE(a.ErrorText().find("errCode"), std::string::npos);

  arp.Answer(Ip("198.51.100.254"), kRouterMac, 3);
  ASSERT_TRUE(a.GatewayMac(mac));
  EXPECT_EQ(mac, kRouterMac);
  // By now two probes have gone out across both lookups, the last one sent from wan1's first
  // address.
  ASSERT_EQ(arp.probes.size(), 2u);
  EXPECT_EQ(arp.probes.back().sender, Ip("198.51.100.12")) << "asked from the line's own address";

  // A neighbour entry for interface 3 and the gateway now takes precedence: its MAC is returned,
  // and no further probe goes out.
  netlink.neighbours[{3, Ip("198.51.100.254")}] = kLanMac;
  ASSERT_TRUE(a.GatewayMac(mac));
  EXPECT_EQ(mac, kLanMac);
  EXPECT_EQ(arp.probes.size(), 2u) << "a known neighbour costs no request on the wire";
}

TEST_F(AdaptersTest, AdapterAddressesByIndex) {
  // Fills the six slots with the interface's addresses in order and zeros after them; an unknown
  // index gives all zeros.
  auto six = AdapterAddresses(netlink, 3);
  EXPECT_EQ(six[0], Ip("198.51.100.12"));
  EXPECT_EQ(six[1], Ip("198.51.100.13"));
  EXPECT_EQ(six[2], 0u);
  EXPECT_EQ(AdapterAddresses(netlink, 99), (std::array<uint32_t, 6>{}));
}

TEST_F(AdaptersTest, SnapshotReportsAddedRemovedAndChanged) {
  // The first refresh returns 0 and counts all three interfaces as added.
  AdapterSnapshot snapshot(netlink);
  ASSERT_EQ(snapshot.RefreshAdapters(), 0u);
  EXPECT_TRUE(snapshot.ChangedSinceLast());
  EXPECT_EQ(snapshot.Added().size(), 3u);

  // A second refresh with nothing changed reports no change.
  ASSERT_EQ(snapshot.RefreshAdapters(), 0u);
  EXPECT_FALSE(snapshot.ChangedSinceLast());

  // The dial-up reconnects with a new address, wan1 goes away, a new one comes.
  netlink.interfaces[2] = FakeNetlink::Ppp(7, "ppp0", "203.0.113.77", "203.0.113.1");
  netlink.interfaces.erase(netlink.interfaces.begin() + 1);
  netlink.interfaces.push_back(FakeNetlink::Ethernet(9, "wan3", kWanMac, {{"198.18.0.2", 24}}));
  ASSERT_EQ(snapshot.RefreshAdapters(), 0u);
  EXPECT_TRUE(snapshot.ChangedSinceLast());
  ASSERT_EQ(snapshot.Changed().size(), 1u);
  EXPECT_EQ(snapshot.Changed()[0].index, 7u);
  ASSERT_EQ(snapshot.Removed().size(), 1u);
  EXPECT_EQ(snapshot.Removed()[0].name, "wan1");
  ASSERT_EQ(snapshot.Added().size(), 1u);
  EXPECT_EQ(snapshot.Added()[0].name, "wan3");

  netlink.listFailure = MakeError(EPERM, "no");
  // A listing failure comes back as 0x80070000 plus the errno value, EPERM here.
  EXPECT_EQ(snapshot.RefreshAdapters(), 0x80070000u + EPERM);
}

// Set takes the line, a validity flag, the interface row and the addresses. LineOf returns the
// lowest valid line that holds the address, or -1.
TEST(LineAddressTableTest, LineOfAddressFindsTheFirstValidOwner) {
  LineAddressTable table;
  EXPECT_EQ(table.LineOf(Ip("198.51.100.12")), -1);
  table.Set(1, true, 3, {Ip("198.51.100.12"), Ip("198.51.100.13")});
  table.Set(2, false, 4, {Ip("203.0.113.9")});
  EXPECT_EQ(table.LineOf(Ip("198.51.100.13")), 1);
  EXPECT_EQ(table.LineOf(Ip("203.0.113.9")), -1) << "an invalid set owns nothing";
  // Unused slots are zero, yet address 0 matches no line.
  EXPECT_EQ(table.LineOf(0), -1) << "an empty slot is no address";
  table.Set(0, true, 2, {Ip("198.51.100.13")});
  EXPECT_EQ(table.LineOf(Ip("198.51.100.13")), 0);
  table.Clear(0);
  EXPECT_EQ(table.LineOf(Ip("198.51.100.13")), 1);
  EXPECT_EQ(table.IfRow(1), 3u);
}

}  // namespace
}  // namespace zr::nat
