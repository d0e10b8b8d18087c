// Many simulated DHCP clients on one interface: each makes one whole
// DISCOVER, OFFER, REQUEST, ACK exchange; at most `window` exchanges are in
// flight at once. Prints how many finished and the exchanges per second.
//
//   dhcp_bench_client IFACE CLIENTS WINDOW SECONDS [RETRY_MS]
//
// Requests carry the broadcast flag, so that every server answers by
// broadcast (the simulated MACs are not the interface's own). Unanswered
// messages are repeated after RETRY_MS (1000), at most four times.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Bytes.h"
#include "dhcp/DhcpMessage.h"

namespace {

using namespace zr;
using namespace zr::dhcp;
using Steady = std::chrono::steady_clock;

struct Exchange {
  Mac mac{};
  uint32_t xid = 0;
  bool requesting = false;
  uint32_t offered = 0, server = 0;
  Steady::time_point sentAt;
  int tries = 0;
  bool done = false;
};

std::vector<uint8_t> Build(const Exchange& e) {
  std::vector<uint8_t> d(bootp::kMinRequest, 0);
  d[bootp::kOp] = bootp::kBootRequest;
  d[bootp::kHtype] = 1;
  d[bootp::kHlen] = 6;
  StoreBe32(d.data() + bootp::kXid, e.xid);
  StoreBe16(d.data() + bootp::kFlags, 0x8000);
  std::memcpy(d.data() + bootp::kChaddr, e.mac.data(), 6);
  uint8_t* o = d.data() + bootp::kFixedSize;
  std::memcpy(o, bootp::kCookie, 4);
  o += 4;
  *o++ = option::kMessageType;
  *o++ = 1;
  *o++ = e.requesting ? kDhcpRequest : kDhcpDiscover;
  if (e.requesting) {
    *o++ = option::kRequestedIp;
    *o++ = 4;
    StoreBe32(o, e.offered);
    o += 4;
    *o++ = option::kServerId;
    *o++ = 4;
    StoreBe32(o, e.server);
    o += 4;
  }
  *o = option::kEnd;
  return d;
}

// The message type and server id of a reply.
void ReadReply(const uint8_t* p, size_t n, uint8_t& type, uint32_t& server) {
  type = 0;
  server = 0;
  for (size_t at = bootp::kFixedSize + 4; at + 2 <= n;) {
    uint8_t code = p[at];
    if (code == option::kPad) {
      ++at;
      continue;
    }
    if (code == option::kEnd) break;
    size_t len = p[at + 1];
    if (at + 2 + len > n) break;
    if (code == option::kMessageType && len >= 1) type = p[at + 2];
    if (code == option::kServerId && len >= 4) server = LoadBe32(p + at + 2);
    at += 2 + len;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s IFACE CLIENTS WINDOW SECONDS [RETRY_MS]\n", argv[0]);
    return 2;
  }
  const auto retry = std::chrono::milliseconds(argc == 6 ? std::atoi(argv[5]) : 1000);
  const std::string iface = argv[1];
  const int clients = std::atoi(argv[2]), window = std::atoi(argv[3]);
  const double limit = std::atof(argv[4]);

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1, buffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(), static_cast<socklen_t>(iface.size() + 1)) != 0) {
    std::perror("SO_BINDTODEVICE");
    return 1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(68);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("bind 68");
    return 1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(67);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);

  std::vector<Exchange> all(clients);
  std::unordered_map<uint32_t, int> byXid;
  for (int i = 0; i < clients; ++i) {
    all[i].mac = {0x02, 0xbe, 0x00, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    all[i].xid = 0x10000000u + static_cast<uint32_t>(i);
    byXid[all[i].xid] = i;
  }
  auto send = [&](Exchange& e) {
    auto d = Build(e);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    e.sentAt = Steady::now();
    ++e.tries;
  };

  const auto start = Steady::now();
  const auto deadline = start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(limit));
  int next = 0, inFlight = 0, done = 0, failed = 0;
  std::vector<int> active;
  uint8_t buf[2048];
  while (done + failed < clients && Steady::now() < deadline) {
    while (inFlight < window && next < clients) {
      send(all[next]);
      active.push_back(next++);
      ++inFlight;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < static_cast<ssize_t>(bootp::kFixedSize + 4)) break;
        auto it = byXid.find(LoadBe32(buf + bootp::kXid));
        if (it == byXid.end() || buf[bootp::kOp] != bootp::kBootReply) continue;
        Exchange& e = all[it->second];
        if (e.done) continue;
        uint8_t type;
        uint32_t server;
        ReadReply(buf, static_cast<size_t>(n), type, server);
        if (type == kDhcpOffer && !e.requesting) {
          e.requesting = true;
          e.offered = LoadBe32(buf + bootp::kYiaddr);
          e.server = server;
          e.tries = 0;
          send(e);
        } else if (type == kDhcpAck && e.requesting) {
          e.done = true;
          ++done;
          --inFlight;
        } else if (type == kDhcpNak) {
          e.requesting = false;  // start over
          e.tries = 0;
          send(e);
        }
      }
    }
    // Repeat what went unanswered; give up on an exchange after 5 tries.
    const auto now = Steady::now();
    for (size_t k = 0; k < active.size();) {
      Exchange& e = all[active[k]];
      if (e.done) {
        active[k] = active.back();
        active.pop_back();
        continue;
      }
      if (now - e.sentAt > retry) {
        if (e.tries >= 5) {
          e.done = true;
          ++failed;
          --inFlight;
          active[k] = active.back();
          active.pop_back();
          continue;
        }
        send(e);
      }
      ++k;
    }
  }
  double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  std::printf("clients %d done %d failed %d seconds %.3f rate %.1f\n", clients, done, failed, seconds,
              done / seconds);
  close(fd);
  return done == clients ? 0 : 1;
}
