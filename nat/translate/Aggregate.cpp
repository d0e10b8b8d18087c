/*
 * Cuts one large outbound TCP/IPv4 frame into MTU-sized segments and finishes partial checksums.
 * ParseTcpShape checks an IPv4 TCP packet and measures its header lengths and total length;
 * SegmentRoom, SegmentCount and SegmentedLength size the cut from that shape. CutAggregate copies
 * the headers once into scratch, then for each segment rewrites payload, lengths, IP id, sequence
 * number and flags in place and hands the frame to send before building the next. PseudoHeaderSum
 * and SetPartialChecksum seed the TCP checksum field, and FinishChecksum completes TCP or UDP
 * checksums of an unfragmented packet.
 */
#include "nat/translate/Aggregate.h"

#include <algorithm>
#include <cstring>

#include "base/Bytes.h"
#include "nat/translate/Checksum.h"

namespace zr::nat {

namespace {
constexpr size_t kEthernet = 14;
constexpr uint8_t kTcp = 6, kUdp = 17;
constexpr size_t kTcpChecksum = 16, kUdpChecksum = 6;
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;
}  // namespace

bool ParseTcpShape(const uint8_t* ip, size_t available, TcpShape& shape) {
  if (available < 20 || (ip[0] >> 4) != 4 || ip[9] != kTcp) return false;
  // A fragment carries no whole segment to cut or finish.
  if ((LoadBe16(ip + 6) & 0x3FFF) != 0) return false;
  const size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
  const size_t total = LoadBe16(ip + 2);
  if (ihl < 20 || total > available || total < ihl + 20) return false;
  const size_t thl = static_cast<size_t>(ip[ihl + 12] >> 4) * 4;
  // The TCP header length comes from the data-offset nibble; the checks above ensure that byte
  // lies inside the packet.
  if (thl < 20 || ihl + thl > total) return false;
  shape = {ihl, thl, total};
  return true;
}

// For example an MTU of 1500 with 40 header bytes leaves 1460; an MTU at or below the headers
// leaves 0.
size_t SegmentRoom(const TcpShape& shape, size_t mtu) { return mtu > shape.Headers() ? mtu - shape.Headers() : 0; }

uint16_t PseudoHeaderSum(const uint8_t* ip) {
  const size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
  const size_t total = LoadBe16(ip + 2);
  // Source and destination addresses, then the protocol and the TCP length, which make up the IPv4
  // pseudo-header.
  uint32_t sum = OnesComplementSum(ip + 12, 8);
  sum += ip[9];
  sum += static_cast<uint32_t>(total - ihl);
  // Folded, not complemented: the finisher adds the rest and complements.
  return static_cast<uint16_t>(~FoldChecksum(sum));
}

void SetPartialChecksum(uint8_t* ip, const TcpShape& shape) {
  StoreBe16(ip + shape.ipHeader + kTcpChecksum, PseudoHeaderSum(ip));
}

bool FinishChecksum(uint8_t* ip, size_t available) {
  if (available < 20 || (ip[0] >> 4) != 4) return false;
  const uint8_t protocol = ip[9];
  if (protocol != kTcp && protocol != kUdp) return false;
  if ((LoadBe16(ip + 6) & 0x3FFF) != 0) return false;
  const size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
  const size_t total = LoadBe16(ip + 2);
  const size_t field = protocol == kTcp ? kTcpChecksum : kUdpChecksum;
  // The checksum field, at offset 16 for TCP and 6 for UDP, must lie wholly inside the packet.
  if (ihl < 20 || total > available || total < ihl + field + 2) return false;
  return RecomputeChecksums(ip, total);
}

size_t SegmentCount(const TcpShape& shape, size_t segmentSize) {
  const size_t payload = shape.Payload();
  // A payload that fits, or an empty one, still counts as one segment.
  if (segmentSize == 0 || payload <= segmentSize) return 1;
  return (payload + segmentSize - 1) / segmentSize;
}

size_t SegmentedLength(const TcpShape& shape, size_t segmentSize) {
  // Each extra segment repeats the headers: a 3000-byte payload cut at 1400 gives 3 segments, so
  // with 40 header bytes a total of 3040 grows to 3120.
  return shape.total + (SegmentCount(shape, segmentSize) - 1) * shape.Headers();
}

size_t CutAggregate(std::span<const uint8_t> frame, size_t segmentSize, std::span<uint8_t> scratch,
                    const std::function<bool(std::span<const uint8_t>)>& send) {
  if (frame.size() < kEthernet || segmentSize == 0) return 0;
  const uint8_t* ip = frame.data() + kEthernet;
  TcpShape shape;
  if (!ParseTcpShape(ip, frame.size() - kEthernet, shape)) return 0;
  const size_t headers = kEthernet + shape.Headers();
  // Scratch holds only one segment at a time, so headers plus one segment's payload are enough.
  if (scratch.size() < headers + std::min(segmentSize, shape.Payload())) return 0;

  uint8_t* out = scratch.data();
  std::memcpy(out, frame.data(), headers);
  uint8_t* outIp = out + kEthernet;
  uint8_t* outTcp = outIp + shape.ipHeader;
  const uint8_t* payload = ip + shape.Headers();
  const uint16_t id = LoadBe16(ip + 4);
  const uint32_t seq = LoadBe32(ip + shape.ipHeader + 4);
  const uint8_t flags = ip[shape.ipHeader + 13];
  const size_t count = SegmentCount(shape, segmentSize);
  size_t accepted = 0;
  for (size_t i = 0, done = 0; i < count; ++i) {
    const size_t n = std::min(segmentSize, shape.Payload() - done);
    const bool first = i == 0, last = i + 1 == count;
    // The same scratch is rewritten for every segment, so send must use or copy the bytes before
    // it returns.
    std::memcpy(outIp + shape.Headers(), payload + done, n);
    StoreBe16(outIp + 2, static_cast<uint16_t>(shape.Headers() + n));
    // Each segment takes the next IP id after the original's.
    StoreBe16(outIp + 4, static_cast<uint16_t>(id + i));
    StoreBe32(outTcp + 4, seq + static_cast<uint32_t>(done));
    uint8_t f = flags;
    // FIN and PSH stay only on the last segment, CWR only on the first.
    if (!last) f &= static_cast<uint8_t>(~(kFin | kPsh));
    if (!first) f &= static_cast<uint8_t>(~kCwr);
    outTcp[13] = f;
    RecomputeChecksums(outIp, shape.Headers() + n);
    if (send(std::span<const uint8_t>(out, headers + n))) ++accepted;
    done += n;
  }
  // Counts only the segments send accepted; 0 also means the frame did not parse or scratch was
  // too small.
  return accepted;
}

}  // namespace zr::nat
