// Load for the soak test: many short TCP connections or UDP exchanges,
// as fast as the path carries them, with a bounded number in flight.
//
//   zr_soak_load tcp-server ADDRESS PORT
//   zr_soak_load udp-server ADDRESS PORT
//   zr_soak_load tcp-client SERVER PORT COUNT RATE INFLIGHT SECONDS
//   zr_soak_load udp-client SERVER PORT COUNT RATE INFLIGHT SECONDS
//
// A TCP exchange: connect, send 16 bytes, read the 16 echoed, close. A UDP
// exchange: a datagram of 16 bytes from a socket of its own (a new port, so
// a new session at the gateway) and its echo. The servers echo. The client
// closes first, as browsers do; its host should allow TIME_WAIT reuse
// (net.ipv4.tcp_tw_reuse=1) and a wide port range. A client starts at most
// RATE exchanges a second (the gateway's tables hold a line's sessions for
// a while after they end, so a rate is what a table can take), with at
// most INFLIGHT unanswered, and
// stops after COUNT exchanges or SECONDS, whichever comes first, and prints
// "done N failed F seconds S rate R" (failed: refused, reset, timed out
// after 5 s). Exit 0 when every started exchange was answered.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPayload = 16;
constexpr auto kExchangeLimit = std::chrono::seconds(5);

sockaddr_in Address(const char* ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip, &sa.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", ip);
    std::exit(2);
  }
  return sa;
}

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

int TcpServer(const char* ip, int port) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = Address(ip, port);
  if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener, 4096) != 0) {
    std::perror("tcp-server");
    return 1;
  }
  NonBlocking(listener);
  int ep = epoll_create1(0);
  epoll_event ev{EPOLLIN, {.fd = listener}};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  epoll_event events[256];
  for (;;) {
    int n = epoll_wait(ep, events, 256, 1000);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        for (;;) {
          int c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) break;
          epoll_event cev{EPOLLIN | EPOLLRDHUP, {.fd = c}};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      char buffer[256];
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) {
        (void)!write(fd, buffer, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(fd);
      }
    }
  }
}

int UdpServer(const char* ip, int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa = Address(ip, port);
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("udp-server");
    return 1;
  }
  char buffer[2048];
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (got > 0) sendto(fd, buffer, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&peer), len);
  }
}

struct Exchange {
  Clock::time_point started;
  bool sent = false;
};

int Client(bool tcp, const char* server, int port, long count, long rate, int inflight, int seconds) {
  const sockaddr_in to = Address(server, port);
  int ep = epoll_create1(0);
  std::unordered_map<int, Exchange> open;
  long started = 0, done = 0, failed = 0;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(seconds);
  char payload[kPayload];
  std::memset(payload, 'z', sizeof payload);

  auto finish = [&](int fd, bool ok) {
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    // TCP: an orderly close, so the gateway sees the FINs and frees the
    // session after its short time-out, as for any finished connection.
    close(fd);
    open.erase(fd);
    ok ? ++done : ++failed;
  };
  auto start = [&]() {
    int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    Exchange x{Clock::now()};
    if (tcp) {
      int r = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (r != 0 && errno != EINPROGRESS) {
        close(fd);
        ++failed;
        return true;
      }
      epoll_event ev{EPOLLOUT | EPOLLIN | EPOLLRDHUP, {.fd = fd}};
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    } else {
      sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      x.sent = true;
      epoll_event ev{EPOLLIN, {.fd = fd}};
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    open[fd] = x;
    ++started;
    return true;
  };

  epoll_event events[512];
  auto lastSweep = Clock::now();
  while (true) {
    const auto now = Clock::now();
    const bool more = started < count && now < end;
    const long allowed = static_cast<long>(std::chrono::duration<double>(now - begin).count() * rate) + 1;
    while (more && static_cast<int>(open.size()) < inflight && started < count && started < allowed) {
      if (!start()) break;
    }
    if (!more && open.empty()) break;
    int n = epoll_wait(ep, events, 512, 2);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      auto it = open.find(fd);
      if (it == open.end()) continue;
      Exchange& x = it->second;
      if (tcp && !x.sent && (events[i].events & EPOLLOUT)) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || write(fd, payload, sizeof payload) != kPayload) {
          finish(fd, false);
          continue;
        }
        x.sent = true;
        epoll_event ev{EPOLLIN | EPOLLRDHUP, {.fd = fd}};
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        continue;
      }
      if (events[i].events & EPOLLIN) {
        char buffer[64];
        ssize_t got = read(fd, buffer, sizeof buffer);
        finish(fd, got == kPayload);
      } else if (events[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
        finish(fd, false);
      }
    }
    // Exchanges that took too long count as failed.
    if (Clock::now() - lastSweep > std::chrono::milliseconds(500)) {
      lastSweep = Clock::now();
      for (auto it = open.begin(); it != open.end();) {
        if (lastSweep - it->second.started > kExchangeLimit) {
          int fd = it->first;
          ++it;
          finish(fd, false);
        } else {
          ++it;
        }
      }
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  std::printf("done %ld failed %ld seconds %.1f rate %.0f\n", done, failed, secs, secs > 0 ? done / secs : 0.0);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "tcp-server" || mode == "udp-server") && argc == 4) {
    return mode == "tcp-server" ? TcpServer(argv[2], std::atoi(argv[3])) : UdpServer(argv[2], std::atoi(argv[3]));
  }
  if ((mode == "tcp-client" || mode == "udp-client") && argc == 8) {
    return Client(mode == "tcp-client", argv[2], std::atoi(argv[3]), std::atol(argv[4]), std::atol(argv[5]),
                  std::atoi(argv[6]), std::atoi(argv[7]));
  }
  std::fprintf(stderr,
               "usage: zr_soak_load tcp-server|udp-server ADDRESS PORT\n"
               "       zr_soak_load tcp-client|udp-client SERVER PORT COUNT RATE INFLIGHT SECONDS\n");
  return 2;
}
