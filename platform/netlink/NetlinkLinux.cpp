// rtnetlink through libnl-route: one dump of links, addresses and IPv4
// routes per ListInterfaces (the main loop asks every few seconds at most),
// and a plain rtnetlink socket for the change notifications, which needs no
// allocation per message.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/neighbour.h>
#include <netlink/route/route.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/netlink/Netlink.h"

namespace zr {
namespace {

// Maps a libnl error, given with either sign, to an errno for Result: NLE_PERM to EPERM,
// NLE_OBJ_NOTFOUND to ENOENT, NLE_NOMEM to ENOMEM, anything else to EIO. The message keeps libnl's
// own text.
Error NlError(const std::string& what, int nlerr) {
  int code = EIO;
  if (nlerr < 0) nlerr = -nlerr;
  if (nlerr == NLE_PERM) code = EPERM;
  if (nlerr == NLE_OBJ_NOTFOUND) code = ENOENT;
  if (nlerr == NLE_NOMEM) code = ENOMEM;
  return MakeError(code, what + ": " + nl_geterror(nlerr));
}

// Owners for the libnl objects of one call.
struct SocketHolder {
  // Allocated when the holder is built; callers check for nullptr before connecting, and the
  // destructor frees it on every return path.
  nl_sock* sock = nl_socket_alloc();
  ~SocketHolder() {
    if (sock) nl_socket_free(sock);
  }
};
struct CacheHolder {
  // Filled by an rtnl_*_alloc_cache call; freed on scope exit, so an early error return leaks
  // nothing.
  nl_cache* cache = nullptr;
  ~CacheHolder() {
    if (cache) nl_cache_free(cache);
  }
};

// Copies the four bytes as libnl holds them, so the result stays in network order; 0 for a null
// address, another family or a length other than four.
uint32_t Ipv4Of(nl_addr* a) {
  if (!a || nl_addr_get_family(a) != AF_INET || nl_addr_get_len(a) != 4) return 0;
  uint32_t v;
  std::memcpy(&v, nl_addr_get_binary_addr(a), 4);
  return v;
}

// Prefix length to network-order mask: 24 gives 0xffffff00 before htonl, bytes ff ff ff 00 in
// memory. 0 or less gives 0, and 32 or more is taken apart because shifting a 32-bit value by 32
// is undefined.
uint32_t MaskOf(int prefix) { return prefix <= 0 ? 0 : htonl(prefix >= 32 ? ~uint32_t{0} : ~uint32_t{0} << (32 - prefix)); }

class LinuxWatcher final : public NetlinkWatcher {
 public:
  explicit LinuxWatcher(int fd) : fd_(fd) {}
  ~LinuxWatcher() override { close(fd_); }
  int Fd() const override { return fd_; }

  Result<bool> Drain() override {
    bool changed = false;
    // Aligned so the buffer can be read through nlmsghdr pointers.
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
      // MSG_DONTWAIT keeps the loop from blocking once the socket is empty, which is how it ends
      // with EAGAIN.
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return changed;
        // Notifications were lost while nobody read: whatever they said,
        // the caller must look again.
        if (errno == ENOBUFS) {
          changed = true;
          continue;
        }
        return ErrnoError("read rtnetlink notifications");
      }
      // A zero-length read ends the drain with what was seen so far.
      if (n == 0) return changed;
      int left = static_cast<int>(n);
      // One datagram may pack several messages; NLMSG_OK stops at a truncated header. Only link
      // and address adds or deletes count as a change.
      for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        switch (h->nlmsg_type) {
          case RTM_NEWLINK:
          case RTM_DELLINK:
          case RTM_NEWADDR:
          case RTM_DELADDR:
            changed = true;
            break;
          default:
            break;
        }
      }
    }
  }

 private:
  int fd_;
};

class LinuxNetlink final : public Netlink {
 public:
  // Opens a fresh rtnetlink socket per call and dumps links, addresses and IPv4 routes into three
  // caches. Any failing step returns its error, and the holders free whatever was made. Links
  // build the list first; addresses and default routes are then attached by ifindex.
  Result<std::vector<InterfaceInfo>> ListInterfaces() override {
    SocketHolder s;
    if (!s.sock) return MakeError(ENOMEM, "nl_socket_alloc");
    if (int e = nl_connect(s.sock, NETLINK_ROUTE); e < 0) return NlError("connect rtnetlink", e);
    CacheHolder links, addrs, routes;
    if (int e = rtnl_link_alloc_cache(s.sock, AF_UNSPEC, &links.cache); e < 0) return NlError("dump links", e);
    if (int e = rtnl_addr_alloc_cache(s.sock, &addrs.cache); e < 0) return NlError("dump addresses", e);
    if (int e = rtnl_route_alloc_cache(s.sock, AF_INET, 0, &routes.cache); e < 0) return NlError("dump routes", e);

    std::vector<InterfaceInfo> list;
    for (nl_object* o = nl_cache_get_first(links.cache); o; o = nl_cache_get_next(o)) {
      auto* link = reinterpret_cast<rtnl_link*>(o);
      InterfaceInfo info;
      info.ifindex = static_cast<uint32_t>(rtnl_link_get_ifindex(link));
      if (const char* name = rtnl_link_get_name(link)) info.name = name;
      if (nl_addr* hw = rtnl_link_get_addr(link)) {
        // A hardware address longer than eight bytes is cut to the array size; hwLength records
        // the bytes kept.
        unsigned len = std::min<unsigned>(nl_addr_get_len(hw), info.hwAddress.size());
        std::memcpy(info.hwAddress.data(), nl_addr_get_binary_addr(hw), len);
        info.hwLength = static_cast<uint8_t>(len);
      }
      info.mtu = rtnl_link_get_mtu(link);
      info.hwType = static_cast<uint16_t>(rtnl_link_get_arptype(link));
      unsigned flags = rtnl_link_get_flags(link);
      info.up = flags & IFF_UP;
      info.running = flags & IFF_RUNNING;
      list.push_back(std::move(info));
    }
    // Sorted by ifindex so the result's order does not depend on the cache's order.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.ifindex < b.ifindex; });

    // The address cache keeps the dump's order: per interface, the kernel's
    // own order of its addresses.
    for (nl_object* o = nl_cache_get_first(addrs.cache); o; o = nl_cache_get_next(o)) {
      auto* addr = reinterpret_cast<rtnl_addr*>(o);
      // Only IPv4 addresses are kept, and an address whose ifindex is not in the link list is
      // dropped.
      if (rtnl_addr_get_family(addr) != AF_INET) continue;
      InterfaceInfo* info = Find(list, static_cast<uint32_t>(rtnl_addr_get_ifindex(addr)));
      if (!info) continue;
      InterfaceAddress a;
      a.address = Ipv4Of(rtnl_addr_get_local(addr));
      uint32_t peer = Ipv4Of(rtnl_addr_get_peer(addr));
      a.peer = peer != a.address ? peer : 0;
      a.prefixLength = static_cast<uint8_t>(rtnl_addr_get_prefixlen(addr));
      a.mask = MaskOf(a.prefixLength);
      info->addresses.push_back(a);
    }

    // Default routes of the main table; the one with the lowest metric
    // through an interface names its gateway.
    std::map<uint32_t, uint32_t> bestMetric;
    for (nl_object* o = nl_cache_get_first(routes.cache); o; o = nl_cache_get_next(o)) {
      auto* route = reinterpret_cast<rtnl_route*>(o);
      nl_addr* dst = rtnl_route_get_dst(route);
      // Only unicast routes of the main table; a missing destination or a prefix length of 0 marks
      // a default route.
      if (rtnl_route_get_table(route) != RT_TABLE_MAIN || rtnl_route_get_type(route) != RTN_UNICAST) continue;
      if (dst && nl_addr_get_prefixlen(dst) != 0) continue;
      uint32_t metric = rtnl_route_get_priority(route);
      // A multipath route credits each nexthop's interface. With routes of metric 100 and 50
      // through one interface, the 50 route names the gateway; a later route with an equal metric
      // does not replace the first, since the test is <=.
      for (int i = 0; i < rtnl_route_get_nnexthops(route); ++i) {
        rtnl_nexthop* nh = rtnl_route_nexthop_n(route, i);
        InterfaceInfo* info = Find(list, static_cast<uint32_t>(rtnl_route_nh_get_ifindex(nh)));
        if (!info) continue;
        auto it = bestMetric.find(info->ifindex);
        if (it != bestMetric.end() && it->second <= metric) continue;
        bestMetric[info->ifindex] = metric;
        info->hasDefaultRoute = true;
        // A nexthop with no gateway gives 0 while hasDefaultRoute stays true.
        info->defaultGateway = Ipv4Of(rtnl_route_nh_get_gateway(nh));
      }
    }
    return list;
  }

  // Dumps the whole neighbour table on a fresh socket and looks up the (ifindex, address) key,
  // with address used as its four network-order bytes.
  Result<MacAddress> LookupNeighbour(uint32_t ifindex, uint32_t address) override {
    SocketHolder s;
    if (!s.sock) return MakeError(ENOMEM, "nl_socket_alloc");
    if (int e = nl_connect(s.sock, NETLINK_ROUTE); e < 0) return NlError("connect rtnetlink", e);
    CacheHolder neighs;
    if (int e = rtnl_neigh_alloc_cache(s.sock, &neighs.cache); e < 0) return NlError("dump neighbours", e);
    nl_addr* key = nl_addr_build(AF_INET, &address, 4);
    if (!key) return MakeError(ENOMEM, "nl_addr_build");
    rtnl_neigh* n = rtnl_neigh_get(neighs.cache, static_cast<int>(ifindex), key);
    // The key is no longer needed once the lookup returns; n is released below before either
    // return.
    nl_addr_put(key);
    if (!n) return MakeError(ENOENT, "no neighbour entry");
    constexpr int kUsable = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP;
    nl_addr* ll = rtnl_neigh_get_lladdr(n);
    // Usable needs one of the listed states and a link-layer address of at least six bytes;
    // anything else reports ENOENT.
    bool usable = (rtnl_neigh_get_state(n) & kUsable) && ll && nl_addr_get_len(ll) >= 6;
    MacAddress mac{};
    if (usable) std::memcpy(mac.data(), nl_addr_get_binary_addr(ll), 6);
    rtnl_neigh_put(n);
    if (!usable) return MakeError(ENOENT, "neighbour entry not usable");
    return mac;
  }

  Result<std::unique_ptr<NetlinkWatcher>> Watch() override {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return ErrnoError("rtnetlink socket");
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    // Subscribes to link and IPv4 address change groups; nl_pid stays 0, so the kernel assigns the
    // port.
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      // The error is built before close so that close cannot change errno first.
      Error e = ErrnoError("bind rtnetlink notifications");
      close(fd);
      return e;
    }
    return std::unique_ptr<NetlinkWatcher>(std::make_unique<LinuxWatcher>(fd));
  }

 private:
  // Returns a mutable pointer, unlike the public FindInterface, so the address and route passes
  // fill entries in place.
  static InterfaceInfo* Find(std::vector<InterfaceInfo>& list, uint32_t ifindex) {
    for (InterfaceInfo& i : list)
      if (i.ifindex == ifindex) return &i;
    return nullptr;
  }
};

}  // namespace

// Holds no socket: each method opens its own, so instances are independent.
std::unique_ptr<Netlink> MakeLinuxNetlink() { return std::make_unique<LinuxNetlink>(); }

}  // namespace zr
