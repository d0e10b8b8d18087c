// What dispatch learned about a packet, handed with it to its handler and
// carried for the later fragments of a datagram in the fragment cache.
// 40 bytes, laid out as the handlers and the cache expect.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zr::nat {

enum ProtocolKind : uint8_t { kProtoTcp = 0, kProtoUdp = 1, kProtoIcmp = 2 };
enum FragmentState : uint8_t { kNotFragmented = 0, kFirstFragment = 1, kMiddleFragment = 2, kLastFragment = 3 };

struct PacketInfo {
  uint8_t reserved[8];      // not filled by dispatch; carried through the cache
  uint8_t protocolKind;     // ProtocolKind
  uint8_t fragmentState;    // FragmentState
  uint16_t ipId;            // IP identification as in the packet (network order)
  uint32_t srcIp;           // host order
  uint32_t dstIp;           // host order
  uint16_t srcPort;         // host order (TCP, UDP)
  uint16_t dstPort;         // host order
  uint8_t icmpType;
  uint8_t icmpCode;
  uint16_t icmpId;          // host order
  uint16_t srcPortNet;      // network order
  uint16_t dstPortNet;      // network order
  uint16_t icmpIdNet;       // network order
  uint8_t pad[2];
  uint32_t fragmentExpiry;  // first fragment: tick + 5000
};

static_assert(sizeof(PacketInfo) == 40);
static_assert(offsetof(PacketInfo, protocolKind) == 8);
static_assert(offsetof(PacketInfo, fragmentState) == 9);
static_assert(offsetof(PacketInfo, ipId) == 10);
static_assert(offsetof(PacketInfo, srcIp) == 12);
static_assert(offsetof(PacketInfo, dstIp) == 16);
static_assert(offsetof(PacketInfo, srcPort) == 20);
static_assert(offsetof(PacketInfo, dstPort) == 22);
static_assert(offsetof(PacketInfo, icmpType) == 24);
static_assert(offsetof(PacketInfo, icmpCode) == 25);
static_assert(offsetof(PacketInfo, icmpId) == 26);
static_assert(offsetof(PacketInfo, srcPortNet) == 28);
static_assert(offsetof(PacketInfo, dstPortNet) == 30);
static_assert(offsetof(PacketInfo, icmpIdNet) == 32);
static_assert(offsetof(PacketInfo, fragmentExpiry) == 36);

}  // namespace zr::nat
