/*
 * Checks a record's IPv4 packet against its frame and slot, then fills a PacketView and the
 * addresses, ports or ICMP fields of a PacketInfo from it. FrameRoom bounds the frame's claimed
 * length by the slot, and ParsePacket rejects any frame whose claim goes past that bound before it
 * checks the version, IHL, total length and protocol. Transport headers are checked and read only
 * for unfragmented packets and first fragments. SetTotalLength keeps the view's lengths and the
 * header's length field in step when a handler resizes the packet.
 */
#include "nat/translate/PacketView.h"

#include <arpa/inet.h>

#include "base/Bytes.h"

namespace zr::nat {

// Returns a host-order number from the big-endian header bytes; ip must point at a header of at
// least kMinHeader bytes, which ParsePacket ensures.
uint32_t PacketView::Source() const { return LoadBe32(ip + ipv4::kSource); }
uint32_t PacketView::Destination() const { return LoadBe32(ip + ipv4::kDestination); }

// length must be at least headerLength, since transportLength is unsigned; only the low 16 bits
// reach the header field.
void PacketView::SetTotalLength(size_t length) {
  totalLength = length;
  transportLength = length - headerLength;
  StoreBe16(ip + ipv4::kTotalLength, static_cast<uint16_t>(length));
}

size_t FrameRoom(const PacketRecord& record) {
  // A slot smaller than the record header leaves no room at all.
  if (record.Capacity() < kRecordHeaderSize) return 0;
  const size_t room = record.Capacity() - kRecordHeaderSize;
  const size_t frame = record.FrameLength();
  // If the slot leaves 1536 bytes after the record header and the frame claims 2000, this returns
  // 1536; ParsePacket then drops the record because the two differ.
  return frame < room ? frame : room;
}

bool ParsePacket(PacketRecord& record, uint8_t protocol, PacketInfo& info, PacketView& view) {
  // A frame that claims more than its slot holds would be sent with bytes
  // that are not its own.
  const size_t frame = FrameRoom(record);
  if (frame != record.FrameLength() || frame < kEthHeaderSize + ipv4::kMinHeader) return false;
  const size_t available = frame - kEthHeaderSize;
  uint8_t* ip = record.Ip();
  if ((ip[0] >> 4) != 4) return false;
  // IHL counts 32-bit words: a first byte of 0x45 gives 20 bytes, 0x46 gives 24.
  const size_t headerLength = static_cast<size_t>(ip[0] & 0x0F) * 4;
  const size_t total = LoadBe16(ip + ipv4::kTotalLength);
  // Ethernet padding past `total` is allowed; only a total that reaches beyond the frame is
  // refused.
  if (headerLength < ipv4::kMinHeader || total < headerLength || total > available) return false;
  if (ip[ipv4::kProtocol] != protocol) return false;

  view.ip = ip;
  view.headerLength = headerLength;
  view.totalLength = total;
  view.transport = ip + headerLength;
  view.transportLength = total - headerLength;
  // Reset here so a view reused from an earlier packet never keeps a stale transport header.
  view.hasTransportHeader = false;
  view.transportHeaderLength = 0;
  info.srcIp = view.Source();
  info.dstIp = view.Destination();
  if (info.fragmentState != kNotFragmented && info.fragmentState != kFirstFragment) return true;

  uint8_t* t = view.transport;
  const size_t length = view.transportLength;
  switch (protocol) {
    case kIpProtoTcp: {
      if (length < tcp::kMinHeader) return false;
      // The data offset is the high nibble in words: 0x50 gives 20 bytes, 0x80 gives 32 with
      // options.
      const size_t header = static_cast<size_t>(t[tcp::kDataOffset] >> 4) * 4;
      if (header < tcp::kMinHeader || header > length) return false;
      view.transportHeaderLength = header;
      break;
    }
    case kIpProtoUdp:
      if (length < udp::kHeader) return false;
      view.transportHeaderLength = udp::kHeader;
      break;
    case kIpProtoIcmp:
      if (length < icmp::kMinHeader) return false;
      view.transportHeaderLength = icmp::kMinHeader;
      break;
    default:
      return false;
  }
  view.hasTransportHeader = true;
  if (protocol == kIpProtoIcmp) {
    info.icmpType = t[icmp::kType];
    info.icmpCode = t[icmp::kCode];
    info.icmpId = LoadBe16(t + icmp::kIdentifier);
    info.icmpIdNet = htons(info.icmpId);
  } else {
    info.srcPort = LoadBe16(t + 0);
    info.dstPort = LoadBe16(t + 2);
    info.srcPortNet = htons(info.srcPort);
    info.dstPortNet = htons(info.dstPort);
  }
  return true;
}

}  // namespace zr::nat
