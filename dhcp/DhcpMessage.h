// DHCP messages as this server reads and writes them: the BOOTP layout of
// RFC 2131 (a 236-byte fixed part, then the options with the magic cookie)
// and the options of RFC 2132 that the server looks at or sends.
//
// Addresses in RequestOptions and ReplySettings are host-order numbers
// (192.0.2.1 is 0xC0000201); on the wire they stand in network order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zr::dhcp {

namespace bootp {
inline constexpr size_t kOp = 0, kHtype = 1, kHlen = 2, kHops = 3, kXid = 4, kSecs = 8, kFlags = 10;
inline constexpr size_t kCiaddr = 12, kYiaddr = 16, kSiaddr = 20, kGiaddr = 24, kChaddr = 28;
inline constexpr size_t kSname = 44, kFile = 108;
inline constexpr size_t kFixedSize = 236;   // the options start here
inline constexpr size_t kMinRequest = 300;  // shorter requests are not served
inline constexpr size_t kMaxDatagram = 8192;
inline constexpr uint8_t kBootRequest = 1, kBootReply = 2;
inline constexpr uint8_t kEthernetLength = 6;
inline constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
}  // namespace bootp

namespace option {
inline constexpr uint8_t kPad = 0, kSubnetMask = 1, kRouters = 3, kDns = 6, kHostName = 12;
inline constexpr uint8_t kNetbiosNameServers = 44, kNetbiosNodeType = 46;
inline constexpr uint8_t kRequestedIp = 50, kLeaseTime = 51, kMessageType = 53, kServerId = 54, kEnd = 255;
inline constexpr uint8_t kNodeTypeHybrid = 8;
}  // namespace option

enum MessageType : uint8_t {
  kDhcpDiscover = 1,
  kDhcpOffer = 2,
  kDhcpRequest = 3,
  kDhcpDecline = 4,
  kDhcpAck = 5,
  kDhcpNak = 6,
  kDhcpRelease = 7,
  kDhcpInform = 8,
};

using Mac = std::array<uint8_t, 6>;

inline constexpr size_t kHostNameMax = 63;  // characters kept of option 12

// The options the server reads; zero/empty when absent.
struct RequestOptions {
  uint8_t messageType = 0;
  uint32_t serverId = 0;
  std::string hostName;
  uint32_t requestedIp = 0;
};

// Walks the options after the fixed part up to the end option or the end of
// the datagram. An option whose length byte or data would run past the end
// of the datagram ends the walk; an option too short for its value is
// skipped.
RequestOptions ParseOptions(std::span<const uint8_t> datagram);

// What decides whether a datagram is served at all: at least 300 bytes, a
// BOOTREQUEST with a 6-byte hardware address, and not relayed (giaddr 0).
bool IsServable(std::span<const uint8_t> datagram);

// Fields of a request the handlers use (the datagram is servable).
uint32_t Ciaddr(std::span<const uint8_t> datagram);
Mac Chaddr(std::span<const uint8_t> datagram);

struct ReplySettings {
  uint32_t lanIp = 0;
  uint32_t lanMask = 0;
  std::array<uint32_t, 4> gateway{};
  std::array<uint32_t, 4> dns{};
  std::array<uint32_t, 2> wins{};
};

inline constexpr size_t kShortReplySize = 250;  // OFFER and NAK
inline constexpr size_t kMaxReplySize = 320;

// Writes the reply of `type` to the servable `request` into out and returns
// its length: the request's fixed part with op 2, secs, flags, ciaddr,
// siaddr and giaddr cleared, yiaddr set (left as received when none is
// given), the cookie, options 53 and 54, and for an ACK the lease options
// (51, 1, 3, 6, 44, 46) before the end option.
size_t BuildReply(std::span<const uint8_t> request, uint8_t type, std::optional<uint32_t> yiaddr,
                  const ReplySettings& settings, std::span<uint8_t, kMaxReplySize> out);

}  // namespace zr::dhcp
