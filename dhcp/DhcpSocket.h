// The server's UDP socket on port 67 of the LAN.
//
// On Linux a socket bound to the LAN address does not receive the
// broadcasts that clients without an address send (to 255.255.255.255), so
// the socket is bound to port 67 of any address and tied to the LAN
// interface with SO_BINDTODEVICE: it hears exactly what arrives on the LAN,
// broadcast or unicast, and its broadcasts to 255.255.255.255:68 leave
// through the LAN interface with the interface's address as source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "dhcp/FwIpMac.h"
#include "base/Result.h"

namespace zr::dhcp {

inline constexpr uint16_t kServerPort = 67;
inline constexpr uint16_t kClientPort = 68;

class DhcpSocket {
 public:
  virtual ~DhcpSocket() = default;
  // Readable when a datagram waits (the receive thread watches it).
  virtual int Fd() const = 0;
  // One datagram into buffer without waiting: its length (cut to the
  // buffer), or EAGAIN when none waits.
  virtual Result<size_t> Receive(std::span<uint8_t> buffer) = 0;
  // To 255.255.255.255 port 68 out of the LAN interface; fire and forget.
  virtual Status SendBroadcast(std::span<const uint8_t> datagram) = 0;
};

// Which step of opening failed; each has its own log line.
enum class SocketStep { kCreate, kBroadcast, kBind };

using SocketOpener =
    std::function<Result<std::unique_ptr<DhcpSocket>>(const LanLink& link, uint16_t port, SocketStep& failed)>;

Result<std::unique_ptr<DhcpSocket>> OpenLinuxDhcpSocket(const LanLink& link, uint16_t port, SocketStep& failed);

}  // namespace zr::dhcp
