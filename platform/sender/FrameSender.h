// Putting the engine's frames on the wire, and handing a packet back to this
// host's own stack.
//
// One AF_PACKET socket per bound interface. On an Ethernet link the engine's
// frame goes out whole (SOCK_RAW: the Ethernet header it built is the one on
// the wire). On a PPP link, which has no link header, the 14-byte Ethernet
// header of the frame is stripped and the IPv4 packet goes out through a
// SOCK_DGRAM socket with ETH_P_IP. Frames sent here pass no netfilter hook
// and no routing: they are exactly what the engine built.
//
// Two ways to send: Send (one frame, one system call) and Queue + Flush
// (frames are copied into per-interface buffers allocated at Bind and go out
// with one sendmmsg per interface; a full buffer flushes by itself). The
// engine queues while it works through a batch of pool slots and flushes at
// the end of the batch, so a slot can be reused as soon as Queue returns.
//
// With offloads (MakeLinuxFrameSender(true)) every socket carries a
// virtio_net_hdr before each frame (PACKET_VNET_HDR), and SendOffloaded
// hands the kernel a TCP aggregate whole: it (or the NIC) cuts the segments
// and finishes the checksum, after the interface's queueing discipline has
// seen the aggregate. Plain frames go with an empty header, as they would
// without offloads.
//
// DeliverToHost gives an IPv4 packet addressed to this host to its own stack
// (a raw socket with IP_HDRINCL: the kernel routes it to the local address
// over loopback, and it is never put on a wire).
//
// Thread use: Bind/Unbind from the main loop while the handle thread sends;
// the table of bound interfaces is guarded by a lock that sends take briefly.
// Queue/Flush belong to one thread (the handle thread).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/Result.h"

namespace zr {

inline constexpr size_t kEthernetHeaderLength = 14;

enum class LinkFraming : uint8_t {
  kEthernet,  // full Ethernet frames
  kIp,        // raw IPv4 packets (PPP and other links without a link header)
};

struct SenderCounters {
  uint64_t frames = 0;      // frames the kernel took
  uint64_t bytes = 0;       // their lengths as given to Send/Queue (whole frames)
  uint64_t failures = 0;    // frames refused (interface gone, down, buffer full)
  uint64_t hostPackets = 0; // packets given back to the host stack
  uint64_t offloaded = 0;   // of the frames, those sent with an offload header
};

// What the kernel is to finish of a frame sent whole: the segments of a TCP
// aggregate, cut at segmentSize bytes of payload each, and a transport
// checksum that holds only the pseudo-header sum. Offsets count from the
// start of the IPv4 packet whatever the link's framing.
struct FrameOffload {
  uint16_t segmentSize = 0;     // 0: the frame is one packet
  bool ecn = false;             // the aggregate carries CWR (only its first segment keeps it)
  bool checksumPartial = false;
  uint16_t checksumStart = 0;   // where the transport header begins
  uint16_t checksumOffset = 0;  // of the checksum field within it
  uint16_t headerLength = 0;    // IP and transport headers: what each segment repeats
};

inline constexpr size_t kVnetHeaderLength = 10;
// The virtio_net_hdr (little-endian fields: flags, gso type, header length,
// gso size, checksum start, checksum offset) of an offload on a link of
// that framing: the kernel counts its offsets from the start of what the
// socket sends, so an Ethernet link adds its header.
std::array<uint8_t, kVnetHeaderLength> EncodeVnetHeader(const FrameOffload& offload, LinkFraming framing);

// Error codes: ENODEV for an ifindex that is not bound (or vanished), EINVAL
// for a frame too short for its framing or longer than an Ethernet header
// and the largest IPv4 packet (65535 bytes), EPERM
// without CAP_NET_RAW, ENXIO/ENETDOWN/ENOBUFS from the kernel as they come.
class FrameSender {
 public:
  virtual ~FrameSender() = default;
  // Opens the interface's socket and learns its framing from its hardware
  // type (ARPHRD_ETHER: Ethernet; ARPHRD_PPP and others without a link
  // header: IP). Binding an interface that is already bound re-opens it.
  virtual Result<LinkFraming> Bind(uint32_t ifindex) = 0;
  virtual void Unbind(uint32_t ifindex) = 0;
  virtual void UnbindAll() = 0;
  virtual bool IsBound(uint32_t ifindex) const = 0;

  // `frame` is a whole Ethernet frame (header first) on both framings.
  virtual Status Send(uint32_t ifindex, std::span<const uint8_t> frame) = 0;
  // Copies the frame for the next Flush. Fails like Send for an unbound
  // interface or a bad length; flushes the interface's buffer first when it
  // is full (that flush's failures are counted).
  virtual Status Queue(uint32_t ifindex, std::span<const uint8_t> frame) = 0;
  // Sends everything queued; the number of frames the kernel refused.
  virtual size_t Flush() = 0;
  // Sends the frame at once with its offload, after what was queued for the
  // interface (so nothing overtakes). EOPNOTSUPP when the sender was made
  // without offloads; EINVAL when the kernel refuses the header, which the
  // caller answers by cutting the aggregate itself.
  virtual Status SendOffloaded(uint32_t ifindex, std::span<const uint8_t> frame, const FrameOffload& offload) = 0;

  // `packet` is an IPv4 packet (no link header) for one of this host's own
  // addresses.
  virtual Status DeliverToHost(std::span<const uint8_t> packet) = 0;

  virtual SenderCounters Counters() const = 0;
};

// Frames queued per interface before Queue flushes by itself.
inline constexpr size_t kSenderBatch = 64;

// offloads: sockets with PACKET_VNET_HDR, so that SendOffloaded works.
std::unique_ptr<FrameSender> MakeLinuxFrameSender(bool offloads = false);

}  // namespace zr
