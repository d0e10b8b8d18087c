// Capture of the packets the queue rules send to the engine (netfilter
// queue, libnetfilter_queue over libmnl).
//
// One netlink socket is bound to every queue number the engine uses (kind 7
// sessions and kind 8 port mappings each have their own). Receive takes many
// queue messages per system call (recvmmsg into buffers allocated once),
// hands each packet to the caller's sink without copying it, and answers the
// kernel with batch verdicts: consecutive packets of one queue that got the
// same verdict cost one verdict message, and all verdict messages of a
// receive go out in one send. Nothing is allocated per packet.
//
// Every queue runs in copy-packet mode. A queue named in
// QueueOptions::aggregateQueues is bound with NFQA_CFG_F_GSO: the kernel
// hands over GSO/GRO aggregates whole (up to 64 KB, one IPv4 header for many
// segments) and leaves a checksum it has not finished as it is, saying so in
// NFQA_SKB_INFO. Any other queue gets what the kernel makes of them: packets
// of at most the interface MTU with complete checksums (it segments and
// checksums aggregates before queueing them).
//
// The capture is used by one thread (the engine's read thread) between Open
// and Close; Counters and KernelStats may be read from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/Result.h"

namespace zr {

// The queue numbers the engine's queue rules use unless configured otherwise.
inline constexpr uint16_t kQueueSessions = 7;   // kind 7
inline constexpr uint16_t kQueuePortMaps = 8;   // kind 8
// The same two for TCP when the engine takes aggregates: TCP alone is cut
// into segments at any byte, so only its queues ask for aggregates, while a
// UDP aggregate is left for the kernel to cut at the datagram boundaries it
// alone knows (the queue does not tell the segment size).
inline constexpr uint16_t kQueueTcpSessions = 17;  // kind 7
inline constexpr uint16_t kQueueTcpPortMaps = 18;  // kind 8

// One queued packet, valid only during the sink call: `payload` points into
// the capture's receive buffer.
struct CapturedPacket {
  uint16_t queue = 0;         // queue number it arrived on
  uint32_t packetId = 0;      // the kernel's id (host order), for the verdict
  uint32_t inIfindex = 0;     // input interface (NFQA_IFINDEX_INDEV), 0 when none
  uint16_t hwProtocol = 0;    // EtherType in host order (0x0800 for IPv4)
  bool hasSourceMac = false;  // NFQA_HWADDR was present (Ethernet input)
  std::array<uint8_t, 6> sourceMac{};
  std::span<const uint8_t> payload;  // the IPv4 packet (network order inside)
  // The packet's length on the wire; larger than payload.size() when the
  // packet was longer than the copy range and arrived cut (see Truncated).
  uint32_t wireLength = 0;
  bool Truncated() const { return wireLength > payload.size(); }
  // From NFQA_SKB_INFO, on a queue that takes aggregates: the transport
  // checksum holds only the pseudo-header sum and is to be finished on
  // transmit (NFQA_SKB_CSUMNOTREADY), and the packet stands for several
  // segments (NFQA_SKB_GSO).
  bool checksumPartial = false;
  bool aggregate = false;
};

enum class Verdict : uint8_t {
  kDrop = 0,    // the engine took the packet (it sends its own frame) or refuses it
  kAccept = 1,  // the packet goes on to the host stack untouched
};

// Called for each packet in arrival order.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  virtual Verdict OnPacket(const CapturedPacket& packet) = 0;
};

struct QueueOptions {
  // Packets the kernel keeps waiting per queue before it drops (queue full).
  uint32_t maxQueueLength = 4096;
  // Bytes of each packet copied to the engine. A packet longer than this
  // arrives truncated (CapturedPacket::Truncated) and should be dropped.
  uint32_t copyRange = 2048;
  // Messages taken per recvmmsg call; each has a buffer of copyRange + 512
  // bytes allocated at Open.
  uint32_t batchSize = 64;
  // SO_RCVBUF(FORCE) of the socket: room for bursts while the reader is busy.
  uint32_t socketBuffer = 8u << 20;
  // Queues bound with NFQA_CFG_F_GSO (see above). The kernel never copies
  // more than 65531 bytes of a packet, whatever copyRange asks.
  std::vector<uint16_t> aggregateQueues;
};

// Counters kept by the capture itself (since Open).
struct CaptureCounters {
  uint64_t packets = 0;      // packets handed to the sink
  uint64_t truncated = 0;    // of those, cut by the copy range
  uint64_t malformed = 0;    // messages without a packet header or payload; dropped
  uint64_t enobufs = 0;      // socket overflows: the kernel lost messages for us
  uint64_t verdictErrors = 0;  // verdict sends that failed
  uint64_t aggregates = 0;   // packets that stood for several segments
  uint64_t checksumPartial = 0;  // packets whose checksum was left to finish
};

// One line of /proc/net/netfilter/nfnetlink_queue: the kernel's view of a
// queue in this network namespace.
struct QueueKernelStats {
  uint16_t queue = 0;
  uint32_t portId = 0;        // netlink port of the listener
  uint32_t waiting = 0;       // packets queued now
  uint32_t copyMode = 0;
  uint32_t copyRange = 0;
  uint64_t queueDropped = 0;  // dropped because the queue was full
  uint64_t userDropped = 0;   // dropped because the socket could not take them
  uint32_t lastId = 0;
};

// Parses the text of /proc/net/netfilter/nfnetlink_queue; lines that do not
// parse are skipped.
std::vector<QueueKernelStats> ParseQueueStats(const std::string& text);
// The line for `queue` in the file at `path`; ENOENT when the queue is not
// bound (or the file is missing: nfnetlink_queue not loaded).
Result<QueueKernelStats> ReadQueueStats(uint16_t queue,
                                        const std::string& path = "/proc/net/netfilter/nfnetlink_queue");

// Error codes: EPERM without CAP_NET_ADMIN, EBUSY when another process holds
// a queue number, EBADF when not open, others from the system.
class QueueCapture {
 public:
  virtual ~QueueCapture() = default;
  // Binds every queue number (a queue bound by someone else fails with
  // EBUSY and nothing stays bound).
  virtual Status Open(std::span<const uint16_t> queues, const QueueOptions& options) = 0;
  // Unbinds; packets still waiting in the kernel get no verdict from us and
  // are dropped by the kernel when the socket closes.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Readable when packets wait.
  virtual int Fd() const = 0;
  // Waits at most timeoutMs (0: not at all) for the first packet, then takes
  // what is waiting, up to the batch size; calls the sink for each packet and
  // sends the verdicts before returning. Returns the number of packets
  // handled (0 after a quiet wait). A socket overflow (ENOBUFS) is counted
  // and the capture carries on; it is not an error.
  virtual Result<int> Receive(CaptureSink& sink, int timeoutMs) = 0;
  virtual CaptureCounters Counters() const = 0;
  // The kernel's own counters for one of the bound queues.
  virtual Result<QueueKernelStats> KernelStats(uint16_t queue) const = 0;
};

std::unique_ptr<QueueCapture> MakeLinuxQueueCapture();

}  // namespace zr
