// TCP aggregates on the way out: what a packet that stands for several
// segments (or whose checksum the capture left unfinished) needs before it
// leaves, and how the engine cuts it itself when the kernel will not.
//
// An aggregate is one IPv4 and TCP header in front of the payload of many
// segments. The kernel (or the NIC) cuts it again at the segment size the
// sender gives, repeating the headers with the sequence number, the IP
// identification and the lengths of each segment. The queue does not say
// how large the segments were, so the engine chooses: no more than the
// outgoing MTU allows, and no more than the session's MSS.
//
// A checksum left unfinished ("partial") holds the sum of the pseudo header
// only: source, destination, protocol and transport length. Whoever
// finishes it adds the transport header and payload as they are then, so
// after a translation only the pseudo-header part must be made again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace zr::nat {

// The headers of an unfragmented TCP packet in an IPv4 buffer of
// `available` bytes, all of them checked against it and its total length.
struct TcpShape {
  size_t ipHeader = 0;   // IHL x 4
  size_t tcpHeader = 0;  // data offset x 4
  size_t total = 0;      // IP total length
  size_t Headers() const { return ipHeader + tcpHeader; }
  size_t Payload() const { return total - Headers(); }
};
bool ParseTcpShape(const uint8_t* ip, size_t available, TcpShape& shape);

// The TCP payload a segment may carry under an MTU (0 when the headers
// alone fill it).
size_t SegmentRoom(const TcpShape& shape, size_t mtu);

// The folded pseudo-header sum of a TCP or UDP packet as its header says
// now: what a partial checksum field holds.
uint16_t PseudoHeaderSum(const uint8_t* ip);
// Makes the partial checksum of a TCP packet (its field := the
// pseudo-header sum), as the capture would have handed it over after the
// translation.
void SetPartialChecksum(uint8_t* ip, const TcpShape& shape);

// Finishes the transport checksum of a TCP or UDP packet whose checksum the
// capture left partial (the whole sum, as a sender without offload would
// have made it). False, nothing written, when the packet is not whole
// inside `available` bytes or is a fragment.
bool FinishChecksum(uint8_t* ip, size_t available);

// Cuts the TCP aggregate in `frame` (Ethernet header, then the IPv4 packet)
// into segments of at most segmentSize payload bytes, each a whole frame
// with complete checksums built in `scratch`, and hands each to `send` in
// order: sequence numbers and IP identifications advance segment by
// segment, FIN and PSH stay with the last, CWR with the first. The frame's
// own checksum state does not matter. Returns the number of segments `send`
// accepted; 0 when the frame is no TCP packet or scratch cannot hold a
// segment.
size_t CutAggregate(std::span<const uint8_t> frame, size_t segmentSize, std::span<uint8_t> scratch,
                    const std::function<bool(std::span<const uint8_t>)>& send);

// The segments the aggregate stands for at that segment size (1 for a
// packet that fits one), and the bytes they make on the wire together: the
// total length plus the headers each further segment repeats.
size_t SegmentCount(const TcpShape& shape, size_t segmentSize);
size_t SegmentedLength(const TcpShape& shape, size_t segmentSize);

}  // namespace zr::nat
