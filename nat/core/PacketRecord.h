// The packet record: how one captured frame travels from the capture into a
// pool slot, through dispatch and the handlers, and back out to a line or to
// the LAN. Little-endian header, then the Ethernet frame:
//
//   0  u32 total record length = frame length + 21
//   4  u32 adapter handle (interface index) the frame came in on / goes out on
//   8  u32 flag: 0 as read; 1 when handed back to this host
//   12 u32 kind: 7 ordinary, 8 port mapping; anything else ends a batch
//   16 u32 frame length
//   20 u8  offload state: 0 for a packet with complete checksums (all the
//          driver ever delivered), else kOffload* bits set by the capture
//   21 6   Ethernet destination
//   27 6   Ethernet source
//   33 2   EtherType (33 high byte, 34 low byte)
//   35 ... IPv4 packet
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/Bytes.h"

namespace zr::nat {

inline constexpr size_t kRecordHeaderSize = 21;
inline constexpr size_t kRecordEthDst = 21;
inline constexpr size_t kRecordEthSrc = 27;
inline constexpr size_t kRecordEtherType = 33;
inline constexpr size_t kRecordIp = 35;
inline constexpr size_t kEthHeaderSize = 14;
// The smallest record a batch may hold: the header and one byte of frame.
inline constexpr size_t kMinRecordSize = kRecordHeaderSize + 1;
inline constexpr size_t kRecordOffload = 20;
// A pool slot holds a record of at most this many bytes.
inline constexpr size_t kSlotRecordCapacity = 1812;
// The slot of a pool that takes aggregates: the header, the Ethernet header
// and the largest IPv4 packet there is, rounded up to 8 bytes.
inline constexpr size_t kAggregateRecordCapacity = (kRecordHeaderSize + 14 + 65535 + 7) / 8 * 8;

// Offload state (byte 20). The transport checksum holds only the sum of the
// pseudo header (source, destination, protocol, length) and the rest of it
// is finished on transmit; a translation that changes addresses or the
// length leaves it to be made again from the header as it is sent.
inline constexpr uint8_t kOffloadChecksumPartial = 0x01;
// The packet is an aggregate: one IPv4 and TCP header for several segments
// that the sender cuts again.
inline constexpr uint8_t kOffloadAggregate = 0x02;
inline constexpr uint8_t kOffloadBits = kOffloadChecksumPartial | kOffloadAggregate;
inline constexpr uint32_t kKindOrdinary = 7;
inline constexpr uint32_t kKindPortMap = 8;

// A view over one record; it owns nothing. `capacity` is the room behind
// data (a slot's 1812 bytes), which a handler may use to grow the packet.
class PacketRecord {
 public:
  PacketRecord(uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}

  uint8_t* Data() const { return data_; }
  size_t Capacity() const { return capacity_; }

  uint32_t TotalLength() const { return LoadLe32(data_); }
  uint32_t Adapter() const { return LoadLe32(data_ + 4); }
  uint32_t Flag() const { return LoadLe32(data_ + 8); }
  uint32_t Kind() const { return LoadLe32(data_ + 12); }
  uint32_t FrameLength() const { return LoadLe32(data_ + 16); }

  uint8_t Offload() const { return data_[kRecordOffload]; }
  bool ChecksumPartial() const { return (Offload() & kOffloadChecksumPartial) != 0; }

  void SetAdapter(uint32_t v) { StoreLe32(data_ + 4, v); }
  void SetOffload(uint8_t v) { data_[kRecordOffload] = v; }
  void SetFlag(uint32_t v) { StoreLe32(data_ + 8, v); }
  void SetKind(uint32_t v) { StoreLe32(data_ + 12, v); }
  // Sets the frame length and the total length with it.
  void SetFrameLength(uint32_t v) {
    StoreLe32(data_ + 16, v);
    StoreLe32(data_, v + static_cast<uint32_t>(kRecordHeaderSize));
  }

  uint8_t* Frame() const { return data_ + kRecordEthDst; }
  uint8_t* EthDst() const { return data_ + kRecordEthDst; }
  uint8_t* EthSrc() const { return data_ + kRecordEthSrc; }
  uint8_t* Ip() const { return data_ + kRecordIp; }
  // Bytes of the frame after the Ethernet header (0 when the frame is shorter).
  size_t IpLength() const {
    uint32_t f = FrameLength();
    return f > kEthHeaderSize ? f - kEthHeaderSize : 0;
  }

  // The TCP payload each segment of this packet may carry when it is sent
  // as an aggregate, as the translation found it for the session (from
  // the MSS its ends announced); 0 leaves it to the outgoing MTU alone.
  // It lives with the view, not in the record's bytes: the handle thread
  // sets it on the way to the send.
  uint16_t SegmentSize() const { return segmentSize_; }
  void SetSegmentSize(uint16_t v) { segmentSize_ = v; }

 private:
  uint8_t* data_;
  size_t capacity_;
  uint16_t segmentSize_ = 0;
};

}  // namespace zr::nat
