// The IPv4 packet of a record as the translation handlers see it, checked
// once against what the record really holds. The packet path only checks
// what dispatch needs, so every length here may lie: the view is built only
// when the header length (IHL), the total length and the transport header
// all lie inside the frame and the slot, and a packet that fails is dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nat/core/PacketInfo.h"
#include "nat/core/PacketRecord.h"

namespace zr::nat {

inline constexpr uint8_t kIpProtoIcmp = 1;
inline constexpr uint8_t kIpProtoTcp = 6;
inline constexpr uint8_t kIpProtoUdp = 17;

// Byte positions inside the IPv4 header and the transport headers.
namespace ipv4 {
inline constexpr size_t kTotalLength = 2, kFragment = 6, kProtocol = 9, kChecksum = 10, kSource = 12,
                        kDestination = 16, kMinHeader = 20;
inline constexpr uint16_t kMoreFragments = 0x2000, kOffsetMask = 0x1FFF;
}  // namespace ipv4
namespace tcp {
inline constexpr size_t kSourcePort = 0, kDestinationPort = 2, kSequence = 4, kAcknowledgment = 8, kDataOffset = 12,
                        kFlags = 13, kChecksum = 16, kMinHeader = 20;
inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
}  // namespace tcp
namespace udp {
inline constexpr size_t kSourcePort = 0, kDestinationPort = 2, kLength = 4, kChecksum = 6, kHeader = 8;
}
namespace icmp {
inline constexpr size_t kType = 0, kCode = 1, kChecksum = 2, kIdentifier = 4, kMinHeader = 8;
}

struct PacketView {
  uint8_t* ip = nullptr;
  size_t headerLength = 0;    // from IHL
  size_t totalLength = 0;     // from the header; inside the frame
  uint8_t* transport = nullptr;
  size_t transportLength = 0;  // totalLength - headerLength
  // Unfragmented or first fragment, with the protocol's whole header (TCP:
  // as long as its data offset says) inside the packet.
  bool hasTransportHeader = false;
  size_t transportHeaderLength = 0;

  uint32_t Source() const;
  uint32_t Destination() const;
  void SetTotalLength(size_t length);
  uint8_t TcpFlags() const { return transport[tcp::kFlags]; }
};

// Builds the view of record's IPv4 packet for a handler of `protocol`; false
// when the record does not hold such a packet. For packets that carry their
// transport header the ports (ICMP: type, code, identifier) of `info` are
// refreshed from it, so that the handlers never act on a header they did not
// check. Middle and last fragments keep what the fragment cache gave.
bool ParsePacket(PacketRecord& record, uint8_t protocol, PacketInfo& info, PacketView& view);

// Bytes the record's frame may occupy: what it says, bounded by its slot.
size_t FrameRoom(const PacketRecord& record);

}  // namespace zr::nat
