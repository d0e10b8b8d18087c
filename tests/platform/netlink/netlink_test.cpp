#include "platform/netlink/Netlink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include "platform/netlink/fake_netlink.h"

namespace zr {
namespace {

TEST(InterfaceName, AcceptsKernelNamesOnly) {
  for (const char* ok : {"lo", "wan1", "eth0.100", "veth-gw_1", "abcdefghijklmno"}) EXPECT_TRUE(ValidInterfaceName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "a:1", "a b", "-i", "abcdefghijklmnop", "a\nb", "a\"b", "\xc3\xa9"})
    EXPECT_FALSE(ValidInterfaceName(bad)) << bad;
}

// rtnetlink answers dumps without privileges, so the real layer is read
// here on whatever namespace the test runs in: its loopback is always there.
TEST(NetlinkLinux, ListsTheLoopback) {
  std::unique_ptr<Netlink> nl = MakeLinuxNetlink();
  Result<std::vector<InterfaceInfo>> list = nl->ListInterfaces();
  ASSERT_TRUE(list) << list.error().text;
  const InterfaceInfo* lo = FindInterface(*list, "lo");
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(FindInterface(*list, lo->ifindex), lo);
  EXPECT_EQ(lo->hwType, kHwLoopback);
  EXPECT_TRUE(lo->up);
  ASSERT_FALSE(lo->addresses.empty());
  EXPECT_EQ(lo->addresses[0].address, htonl(0x7f000001));
  EXPECT_EQ(lo->addresses[0].mask, htonl(0xff000000));
  EXPECT_EQ(lo->addresses[0].prefixLength, 8);
  EXPECT_EQ(lo->addresses[0].peer, 0u);
  EXPECT_GE(lo->mtu, 1500u);
  for (size_t i = 1; i < list->size(); ++i) EXPECT_LT((*list)[i - 1].ifindex, (*list)[i].ifindex);
  EXPECT_EQ(nl->LookupNeighbour(lo->ifindex, htonl(0x7f000002)).error().code, ENOENT);
}

TEST(NetlinkLinux, QuietWatcherReportsNoChange) {
  Result<std::unique_ptr<NetlinkWatcher>> w = MakeLinuxNetlink()->Watch();
  ASSERT_TRUE(w) << w.error().text;
  Result<bool> changed = (*w)->Drain();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
}

TEST(FakeNetlink, WatchersSeeEachChangeOnce) {
  FakeNetlink nl;
  auto a = nl.Watch().value();
  auto b = nl.Watch().value();
  nl.NotifyChange();
  pollfd p{a->Fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);
  EXPECT_TRUE(*a->Drain());
  EXPECT_FALSE(*a->Drain());
  EXPECT_TRUE(*b->Drain());
  InterfaceInfo ppp = FakeNetlink::Ppp(5, "ppp0", "203.0.113.9", "203.0.113.1");
  EXPECT_TRUE(ppp.IsPointToPoint());
  EXPECT_EQ(ppp.Mac(), MacAddress{});
}

// Links that carry bare IP to one peer are point-to-point whatever carries
// them: the kernel's PPP, or a tun that a user-space daemon drives.
TEST(InterfaceInfo, PointToPointByHardwareType) {
  struct Case {
    uint16_t hwType;
    bool pointToPoint;
  } cases[] = {{kHwPpp, true}, {kHwNone, true}, {kHwEther, false}, {kHwLoopback, false}, {0, false}};
  for (const Case& c : cases) {
    InterfaceInfo info;
    info.hwType = c.hwType;
    EXPECT_EQ(info.IsPointToPoint(), c.pointToPoint) << c.hwType;
  }
}

}  // namespace
}  // namespace zr
