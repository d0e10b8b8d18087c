/*
 * Sends ARP requests for one address on one interface and returns the MAC of the first matching
 * answer. Probe checks its limits, learns the interface's own MAC, and binds an AF_PACKET datagram
 * socket for ARP. It then loops: it sends on schedule, polls until the next send or the deadline,
 * and filters what arrives. The Socket guard closes the descriptor on every return.
 */
#include <arpa/inet.h>
// net/if.h before the linux/ headers: glibc then keeps them from redefining ifreq.
#include <net/if.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/Bytes.h"
#include "platform/arp/ArpProbe.h"
#include "platform/clock/Clock.h"

namespace zr {
namespace {

// ARP for IPv4 over Ethernet: 28 bytes after the link header.
constexpr size_t kArpLength = 28;
constexpr uint16_t kOpRequest = 1, kOpReply = 2;

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

class LinuxArpProbe final : public ArpProbe {
 public:
  Result<MacAddress> Probe(const ArpRequest& request) override {
    // Attempts are also limited, to 1..10; breaking either range gives EINVAL before any socket is
    // opened.
    if (request.timeoutMs < 1 || request.timeoutMs > 5000 || request.attempts < 1 || request.attempts > 10)
      return MakeError(EINVAL, "ARP time-out or attempts out of range");
    char name[IF_NAMESIZE] = {};
    if (!if_indextoname(request.ifindex, name)) return MakeError(ENODEV, "no interface " + std::to_string(request.ifindex));

    Socket s;
    // SOCK_DGRAM lets the kernel add and strip the Ethernet header, so the buffers hold the 28 ARP
    // bytes from offset 0.
    s.fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP));
    if (s.fd < 0) return ErrnoError("ARP socket");
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
    if (ioctl(s.fd, SIOCGIFHWADDR, &ifr) != 0) return ErrnoError(std::string("hardware address of ") + name, ENODEV);
    if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) return MakeError(ENODEV, std::string(name) + " is not an Ethernet link");
    MacAddress own;
    std::memcpy(own.data(), ifr.ifr_hwaddr.sa_data, 6);

    sockaddr_ll sa{};
    sa.sll_family = AF_PACKET;
    sa.sll_protocol = htons(ETH_P_ARP);
    sa.sll_ifindex = static_cast<int>(request.ifindex);
    if (bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return ErrnoError("bind ARP socket");

    uint8_t ask[kArpLength] = {};
    StoreBe16(ask + 0, ARPHRD_ETHER);
    StoreBe16(ask + 2, ETH_P_IP);
    ask[4] = 6;
    ask[5] = 4;
    StoreBe16(ask + 6, kOpRequest);
    // Offsets: 8 is the sender MAC, 14 the sender address, 18 the target MAC left zero, and 24 the
    // target address. Both addresses are already in network order and are copied as they are.
    std::memcpy(ask + 8, own.data(), 6);
    std::memcpy(ask + 14, &request.sender, 4);
    std::memcpy(ask + 24, &request.target, 4);
    sockaddr_ll broadcast = sa;
    broadcast.sll_halen = 6;
    std::memset(broadcast.sll_addr, 0xff, 6);

    // Milliseconds since the first request, on the real clock: the wire
    // answers in real time whatever clock the caller's logic runs on.
    SystemClock clock;
    const uint32_t start = clock.TickMs();
    const int64_t deadline = request.timeoutMs;
    int sent = 0;
    for (;;) {
      // The uint32_t difference stays correct when TickMs wraps between start and now.
      int64_t now = static_cast<uint32_t>(clock.TickMs() - start);
      // Requests spread evenly over the time-out.
      if (sent < request.attempts && now >= int64_t{request.timeoutMs} * sent / request.attempts) {
        if (sendto(s.fd, ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&broadcast), sizeof broadcast) < 0)
          return ErrnoError(std::string("send ARP request on ") + name);
        ++sent;
      }
      if (now >= deadline) break;
      int64_t wake = deadline;
      if (sent < request.attempts) wake = std::min<int64_t>(wake, int64_t{request.timeoutMs} * sent / request.attempts);
      pollfd p{s.fd, POLLIN, 0};
      // poll sleeps until the next send time or the deadline. On a time-out or EINTR it returns 0
      // or -1, and the loop goes back to send or to end.
      int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, wake - now)));
      if (r < 0 && errno != EINTR) return ErrnoError("wait for ARP reply");
      if (r <= 0) continue;
      uint8_t in[64];
      sockaddr_ll from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = recvfrom(s.fd, in, sizeof in, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
      // PACKET_OUTGOING drops the copy of our own broadcast, and the MAC test below drops anything
      // else sent with our address.
      if (n < static_cast<ssize_t>(kArpLength) || from.sll_pkttype == PACKET_OUTGOING) continue;
      uint16_t op = LoadBe16(in + 6);
      if (LoadBe16(in + 0) != ARPHRD_ETHER || LoadBe16(in + 2) != ETH_P_IP || in[4] != 6 || in[5] != 4) continue;
      if ((op != kOpReply && op != kOpRequest) || std::memcmp(in + 14, &request.target, 4) != 0) continue;
      MacAddress mac;
      std::memcpy(mac.data(), in + 8, 6);
      if (mac == own) continue;
      return mac;
    }
    return MakeError(ETIMEDOUT, "no ARP reply within " + std::to_string(request.timeoutMs) + " ms");
  }
};

}  // namespace

std::unique_ptr<ArpProbe> MakeLinuxArpProbe() { return std::make_unique<LinuxArpProbe>(); }

}  // namespace zr
