/*
 * Builds IPv4-over-Ethernet test frames from a FrameSpec, derives the PacketInfo that dispatch
 * would attach, wraps a frame in a pool-sized record, and reads fields and checksums back from
 * sent frames. BuildFrame writes the transport header and payload first, then the IP header around
 * them. It then computes checksums over the finished IP packet and only then prepends the 14-byte
 * Ethernet header, so every length and checksum covers the final bytes. InfoFor, ChecksumsValid
 * and the Frame* readers all assume the IP header starts at byte 14 and take its length from the
 * IHL nibble.
 */
#include "packet_builder.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/Bytes.h"
#include "nat/translate/Checksum.h"

namespace zr::nat::test {

uint32_t Ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return ntohl(a.s_addr);
}

// Only the last byte varies, giving each test endpoint its own address.
MacAddress Mac(uint8_t last) { return {0x02, 0x00, 0x5e, 0x10, 0x00, last}; }

std::vector<uint8_t> Payload(const std::string& text) { return {text.begin(), text.end()}; }

// Byte i is seed + 7*i truncated to 8 bits, so seed 1 gives 1, 8, 15, ... and wraps past 255; the
// stride makes shifted or reordered bytes fail comparisons.
std::vector<uint8_t> Bytes(size_t count, uint8_t seed) {
  std::vector<uint8_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

std::vector<uint8_t> BuildFrame(const FrameSpec& s) {
  std::vector<uint8_t> transport;
  // Middle and last fragments carry only data, so no header is written and the payload directly
  // follows the IP header.
  if (!s.noTransportHeader) {
    // Protocol 6 is TCP and 17 is UDP; any other value gets an 8-byte ICMP header of type, code,
    // identifier and sequence.
    if (s.protocol == 6) {
      transport.resize(20 + s.tcpOptions.size());
      StoreBe16(&transport[0], s.srcPort);
      StoreBe16(&transport[2], s.dstPort);
      StoreBe32(&transport[4], s.seq);
      StoreBe32(&transport[8], s.ack);
      // Data offset counts 32-bit words in the high nibble: a 4-byte MSS option makes 24 bytes,
      // 24/4 = 6, giving 0x60, so tcpOptions must be a multiple of 4.
      transport[12] = static_cast<uint8_t>(((20 + s.tcpOptions.size()) / 4) << 4);
      transport[13] = s.tcpFlags;
      // Fixed window value; the checksum and urgent pointer are left zero before
      // RecomputeChecksums runs.
      StoreBe16(&transport[14], 64240);
      std::copy(s.tcpOptions.begin(), s.tcpOptions.end(), transport.begin() + 20);
    } else if (s.protocol == 17) {
      transport.resize(8);
      StoreBe16(&transport[0], s.srcPort);
      StoreBe16(&transport[2], s.dstPort);
      // UDP length covers header plus payload, e.g. Payload("hello") gives 8 + 5 = 13.
      StoreBe16(&transport[4], static_cast<uint16_t>(8 + s.payload.size()));
    } else {
      transport.resize(8);
      transport[0] = s.icmpType;
      transport[1] = s.icmpCode;
      StoreBe16(&transport[4], s.icmpId);
      StoreBe16(&transport[6], s.icmpSeq);
    }
  }
  transport.insert(transport.end(), s.payload.begin(), s.payload.end());

  const size_t header = 20 + s.ipOptions.size();
  std::vector<uint8_t> ip(header + transport.size());
  // Version 4 in the high nibble and header length in 32-bit words in the low: 20 bytes give 0x45,
  // 8 option bytes give 28/4 = 7 and 0x47.
  ip[0] = static_cast<uint8_t>(0x40 | (header / 4));
  // Total length counts the whole IP packet, header plus transport and payload, not the Ethernet
  // header.
  StoreBe16(&ip[2], static_cast<uint16_t>(ip.size()));
  StoreBe16(&ip[4], s.ipId);
  // Written unchanged, so callers set MF (0x2000) and the offset in 8-byte units themselves.
  StoreBe16(&ip[6], s.fragment);
  ip[8] = s.ttl;
  ip[9] = s.protocol;
  StoreBe32(&ip[12], s.src);
  StoreBe32(&ip[16], s.dst);
  std::copy(s.ipOptions.begin(), s.ipOptions.end(), ip.begin() + 20);
  std::copy(transport.begin(), transport.end(), ip.begin() + static_cast<ptrdiff_t>(header));
  // Runs once every field is in place so the checksums cover the finished packet.
  RecomputeChecksums(ip.data(), ip.size());
  // Zeroing after RecomputeChecksums makes it the last write to the UDP checksum field, giving a
  // datagram with no checksum; skipped when there is no UDP header to hold it.
  if (s.protocol == 17 && !s.udpChecksum && !s.noTransportHeader) StoreBe16(&ip[header + 6], 0);

  std::vector<uint8_t> frame(14 + ip.size());
  std::memcpy(&frame[0], s.ethDst.data(), 6);
  std::memcpy(&frame[6], s.ethSrc.data(), 6);
  // EtherType 0x0800 marks IPv4.
  frame[12] = 0x08;
  frame[13] = 0x00;
  std::copy(ip.begin(), ip.end(), frame.begin() + 14);
  return frame;
}

PacketInfo InfoFor(const std::vector<uint8_t>& frame) {
  PacketInfo info{};
  const uint8_t* ip = frame.data() + 14;
  const size_t header = (ip[0] & 0x0F) * 4u;
  // Any protocol other than TCP or UDP is classed as ICMP.
  info.protocolKind = ip[9] == 6 ? kProtoTcp : ip[9] == 17 ? kProtoUdp : kProtoIcmp;
  const uint16_t field = LoadBe16(ip + 6);
  const bool more = field & 0x2000;
  const uint16_t offset = field & 0x1FFF;
  // Offset 0 with MF is a first fragment and without MF a whole packet; a nonzero offset is middle
  // with MF and last without, e.g. 0x2000 | 375 is a middle fragment.
  info.fragmentState = offset == 0 ? (more ? kFirstFragment : kNotFragmented) : (more ? kMiddleFragment : kLastFragment);
  // ipId and the *Net fields hold wire byte order via htons of the host-order value, while
  // srcPort, dstPort and icmpId stay in host order.
  info.ipId = htons(LoadBe16(ip + 4));
  info.srcIp = LoadBe32(ip + 12);
  info.dstIp = LoadBe32(ip + 16);
  // Only a whole packet or first fragment holds the transport header, and 8 bytes past the IP
  // header are needed to read ports or the ICMP identifier.
  if (offset == 0 && frame.size() >= 14 + header + 8) {
    const uint8_t* t = ip + header;
    if (ip[9] == 1) {
      info.icmpType = t[0];
      info.icmpCode = t[1];
      info.icmpId = LoadBe16(t + 4);
      info.icmpIdNet = htons(info.icmpId);
    } else {
      info.srcPort = LoadBe16(t);
      info.dstPort = LoadBe16(t + 2);
      info.srcPortNet = htons(info.srcPort);
      info.dstPortNet = htons(info.dstPort);
    }
  }
  return info;
}

// buffer_ is declared before record_, so it is already sized with zeros when record_ takes its
// pointer. The frame goes after the record header, its copy bounded by the buffer, while the
// recorded length is the full frame size; tests may override it afterwards.
TestRecord::TestRecord(const std::vector<uint8_t>& frame, uint32_t adapter, uint32_t kind)
    : buffer_(kSlotRecordCapacity, 0), record_(buffer_.data(), buffer_.size()) {
  std::memcpy(buffer_.data() + kRecordHeaderSize, frame.data(), std::min(frame.size(), buffer_.size() - 21));
  record_.SetFrameLength(static_cast<uint32_t>(frame.size()));
  record_.SetAdapter(adapter);
  record_.SetKind(kind);
  info_ = InfoFor(frame);
}

// IHL nibble times 4: 0x45 gives 20, 0x47 gives 28.
size_t FrameIpHeader(const std::vector<uint8_t>& f) { return (f[14] & 0x0F) * 4u; }
uint32_t FrameSource(const std::vector<uint8_t>& f) { return LoadBe32(&f[14 + 12]); }
uint32_t FrameDestination(const std::vector<uint8_t>& f) { return LoadBe32(&f[14 + 16]); }
// The transport header starts after the variable-length IP header, so IP options shift it.
const uint8_t* FrameTransport(const std::vector<uint8_t>& f) { return &f[14 + FrameIpHeader(f)]; }
uint16_t FrameSourcePort(const std::vector<uint8_t>& f) { return LoadBe16(FrameTransport(f)); }
uint16_t FrameDestinationPort(const std::vector<uint8_t>& f) { return LoadBe16(FrameTransport(f) + 2); }
uint16_t FrameTotalLength(const std::vector<uint8_t>& f) { return LoadBe16(&f[14 + 2]); }
uint16_t FrameFragmentField(const std::vector<uint8_t>& f) { return LoadBe16(&f[14 + 6]); }

bool ChecksumsValid(const std::vector<uint8_t>& f) {
  // 34 bytes is the Ethernet header plus a minimal IP header; a stated total past the frame or a
  // header under 20 bytes is reported invalid rather than read.
  if (f.size() < 34) return false;
  const uint8_t* ip = &f[14];
  const size_t header = FrameIpHeader(f);
  const size_t total = FrameTotalLength(f);
  if (total > f.size() - 14 || header < 20) return false;
  // A valid header summed with its own checksum field gives 0xFFFF in ones' complement.
  if (OnesComplementSum(ip, header) != 0xFFFF) return false;
  if ((LoadBe16(ip + 6) & 0x3FFF) != 0) return true;  // a fragment: nothing more to check
  const uint8_t* t = ip + header;
  const size_t length = total - header;
  // The ICMP checksum covers only the ICMP message, with no pseudo-header.
  if (ip[9] == 1) return OnesComplementSum(t, length) == 0xFFFF;
  // A zero UDP checksum means none was sent and is accepted.
  if (ip[9] == 17 && LoadBe16(t + 6) == 0) return true;
  // Pseudo-header of source and destination addresses, protocol and transport length; the segment
  // is summed onto it, and a correct one again totals 0xFFFF.
  uint32_t sum = OnesComplementSum(ip + 12, 8);
  sum += ip[9];
  sum += static_cast<uint32_t>(length);
  sum = OnesComplementSum(t, length, sum);
  return sum == 0xFFFF;
}

}  // namespace zr::nat::test
