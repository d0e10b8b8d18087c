/*
 * Implements DhcpSocket over a Linux UDP socket. OpenLinuxDhcpSocket creates a non-blocking,
 * close-on-exec socket, enables broadcast, ties it to the LAN interface by name and binds the port
 * on any address. It reports in failed which step went wrong. LinuxDhcpSocket then owns the
 * descriptor and closes it when destroyed.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "dhcp/DhcpSocket.h"

namespace zr::dhcp {

namespace {

class LinuxDhcpSocket final : public DhcpSocket {
 public:
  explicit LinuxDhcpSocket(int fd) : fd_(fd) {}
  ~LinuxDhcpSocket() override { ::close(fd_); }

  int Fd() const override { return fd_; }

  Result<size_t> Receive(std::span<uint8_t> buffer) override {
    for (;;) {
      // MSG_DONTWAIT keeps the call from blocking; EINTR retries, and EAGAIN comes back as an
      // error.
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return ErrnoError("receive DHCP datagram");
    }
  }

  Status SendBroadcast(std::span<const uint8_t> datagram) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kClientPort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    // MSG_NOSIGNAL keeps a send error from raising SIGPIPE.
    if (::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      return ErrnoError("send DHCP reply");
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<DhcpSocket>> OpenLinuxDhcpSocket(const LanLink& link, uint16_t port, SocketStep& failed) {
  // kCreate is set first so that a socket() failure reports the right step.
  failed = SocketStep::kCreate;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ErrnoError("DHCP socket");
  auto fail = [&](SocketStep step, const char* what) -> Error {
    // errno is saved before close, which can overwrite it.
    int err = errno;
    ::close(fd);
    failed = step;
    return ErrnoError(what, err);
  };
  int on = 1;
  // Without SO_BROADCAST, Linux refuses a send to 255.255.255.255.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return fail(SocketStep::kBroadcast, "SO_BROADCAST");
  // Tied to the LAN interface: it receives the LAN's broadcasts and nothing
  // that arrives on a WAN line.
  if (link.name.empty() || link.name.size() >= IFNAMSIZ) {
    // IFNAMSIZ counts the terminating NUL, so a name may have at most IFNAMSIZ-1 characters; an
    // empty or longer name fails as ENODEV.
    errno = ENODEV;
    return fail(SocketStep::kBind, "SO_BINDTODEVICE");
  }
  // The length includes the NUL, so "eth0" passes 5 bytes.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, link.name.c_str(), static_cast<socklen_t>(link.name.size() + 1)) != 0) {
    return fail(SocketStep::kBind, "SO_BINDTODEVICE");
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail(SocketStep::kBind, "bind");
  return std::unique_ptr<DhcpSocket>(std::make_unique<LinuxDhcpSocket>(fd));
}

}  // namespace zr::dhcp
