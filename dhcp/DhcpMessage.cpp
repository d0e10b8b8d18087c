/*
 * Reads and writes the DHCP datagrams. ParseOptions walks a request's option area; IsServable,
 * Ciaddr and Chaddr read its fixed part; BuildReply copies that fixed part into a reply and
 * appends the options. Callers check IsServable first, since the field readers and BuildReply
 * assume at least the fixed part is present.
 */
#include "dhcp/DhcpMessage.h"

#include <cstring>

#include "base/Bytes.h"

namespace zr::dhcp {

RequestOptions ParseOptions(std::span<const uint8_t> d) {
  RequestOptions o;
  // The walk starts at 236, where the cookie lies; the cookie is skipped as a 4-byte
  // pseudo-option. Example: 99 130 83 99 then 53 1 3 sets messageType 3 and moves to 243.
  size_t at = bootp::kFixedSize;
  const size_t n = d.size();
  while (at < n) {
    uint8_t code = d[at];
    if (code == option::kPad) {
      ++at;
      continue;
    }
    if (code == option::kEnd) break;
    // 99 is the first byte of the cookie; as an option code it is not used.
    if (code == bootp::kCookie[0]) {
      if (n - at >= 4 && d[at + 1] == bootp::kCookie[1] && d[at + 2] == bootp::kCookie[2] &&
          d[at + 3] == bootp::kCookie[3]) {
        at += 4;
        continue;
      }
      break;
    }
    if (n - at < 2) break;
    size_t length = d[at + 1];
    if (n - at - 2 < length) break;  // its data would run past the datagram
    const uint8_t* data = d.data() + at + 2;
    switch (code) {
      case option::kMessageType:
        // A repeated option overwrites the earlier value; the last one wins.
        if (length >= 1) o.messageType = data[0];
        break;
      case option::kServerId:
        if (length >= 4) o.serverId = LoadBe32(data);
        break;
      case option::kRequestedIp:
        if (length >= 4) o.requestedIp = LoadBe32(data);
        break;
      case option::kHostName: {
        size_t keep = std::min(length, kHostNameMax);
        o.hostName = LoadText(data, keep);
        break;
      }
      default:
        break;
    }
    at += length + 2;
  }
  return o;
}

bool IsServable(std::span<const uint8_t> d) {
  // The 300-byte minimum guarantees that every fixed field, giaddr included, can be read.
  if (d.size() < bootp::kMinRequest) return false;
  if (d[bootp::kOp] != bootp::kBootRequest || d[bootp::kHlen] != bootp::kEthernetLength) return false;
  return LoadBe32(d.data() + bootp::kGiaddr) == 0;
}

uint32_t Ciaddr(std::span<const uint8_t> d) { return LoadBe32(d.data() + bootp::kCiaddr); }

Mac Chaddr(std::span<const uint8_t> d) {
  Mac mac;
  std::memcpy(mac.data(), d.data() + bootp::kChaddr, mac.size());
  return mac;
}

namespace {
// An option of non-zero addresses; left out when all are zero.
template <size_t N>
size_t PutAddresses(uint8_t* p, uint8_t code, const std::array<uint32_t, N>& list) {
  // Example: gateways {A, 0, B, 0} give code, length 8, A, B: 10 bytes. All zero gives 0 bytes, so
  // the option is left out.
  size_t count = 0;
  for (uint32_t a : list) count += a != 0;
  if (count == 0) return 0;
  p[0] = code;
  p[1] = static_cast<uint8_t>(4 * count);
  size_t at = 2;
  for (uint32_t a : list) {
    if (a == 0) continue;
    StoreBe32(p + at, a);
    at += 4;
  }
  return at;
}
}  // namespace

size_t BuildReply(std::span<const uint8_t> request, uint8_t type, std::optional<uint32_t> yiaddr,
                  const ReplySettings& s, std::span<uint8_t, kMaxReplySize> out) {
  uint8_t* p = out.data();
  // The copy keeps xid, chaddr and yiaddr from the request; request must hold at least 236 bytes.
  std::memcpy(p, request.data(), bootp::kFixedSize);
  p[bootp::kOp] = bootp::kBootReply;
  StoreBe16(p + bootp::kSecs, 0);
  StoreBe16(p + bootp::kFlags, 0);
  StoreBe32(p + bootp::kCiaddr, 0);
  StoreBe32(p + bootp::kSiaddr, 0);
  StoreBe32(p + bootp::kGiaddr, 0);
  if (yiaddr) StoreBe32(p + bootp::kYiaddr, *yiaddr);
  size_t at = bootp::kFixedSize;
  std::memcpy(p + at, bootp::kCookie, 4);
  at += 4;
  p[at++] = option::kMessageType;
  p[at++] = 1;
  p[at++] = type;
  p[at++] = option::kServerId;
  p[at++] = 4;
  StoreBe32(p + at, s.lanIp);
  at += 4;
  if (type == kDhcpAck) {
    p[at++] = option::kLeaseTime;
    p[at++] = 4;
    StoreBe32(p + at, 0xFFFFFFFF);  // infinite: leases end by release or by the liveness check
    at += 4;
    p[at++] = option::kSubnetMask;
    p[at++] = 4;
    StoreBe32(p + at, s.lanMask);
    at += 4;
    at += PutAddresses(p + at, option::kRouters, s.gateway);
    at += PutAddresses(p + at, option::kDns, s.dns);
    at += PutAddresses(p + at, option::kNetbiosNameServers, s.wins);
    p[at++] = option::kNetbiosNodeType;
    p[at++] = 1;
    p[at++] = option::kNodeTypeHybrid;
  }
  // Lengths: a non-ACK ends at 250 bytes. A full ACK with four gateways, four DNS and two WINS
  // ends at 311, inside the 320-byte out.
  p[at++] = option::kEnd;
  return at;
}

}  // namespace zr::dhcp
