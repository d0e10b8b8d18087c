// The driver link of a Linux gateway: netfilter queue for the capture,
// AF_PACKET for the frames the engine sends, and the queue rules compiled
// from the rule tables and loaded into one chain of the raw table.
//
// What becomes of the driver's pieces:
// - the adapter list is the interface list (handle = ifindex, name =
//   interface name); a dial-up line's adapter is its pppd's interface;
// - a read fills the 64 KB batch with packet records built from the queue
//   messages: input ifindex as adapter, the interface's own MAC as
//   destination, the hardware-address attribute as source (zero on links
//   without one), EtherType 0x0800, then the IPv4 packet. Every packet taken
//   gets the verdict DROP (the engine sends its own frame), and the verdicts
//   of a read go back in batches;
// - with aggregates (the default; ZR_QUEUE_GSO=0 turns them off), TCP is
//   queued on queues that hand over GSO/GRO aggregates whole with their
//   checksum state (byte 20 of the record), and the frames the engine sends
//   of them go out whole with an offload header: the kernel cuts the
//   segments at the outgoing MTU (or the session's MSS) and finishes the
//   checksums. UDP and ICMP keep queues without aggregates;
// - the rule tables become queue rules: kind 7 entries queue to
//   kQueueSessions, kind 8 (port mappings) to kQueuePortMaps, each preceded
//   by a conntrack exemption for the same packets. Destinations that no
//   entry pins down exclude this host's own addresses, so the host's own
//   traffic never reaches the engine.
// - packets handed back to this host (flag 1) go to its own stack through
//   the sender, never onto a wire.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nat/core/DriverLink.h"
#include "platform/iptables/QueueRules.h"
#include "platform/netlink/Netlink.h"
#include "platform/queue/QueueCapture.h"

namespace zr {
class ArpProbe;
class Clock;
class DnsServers;
class FrameSender;
}  // namespace zr

namespace zr::nat {

class DialupLinks;
class LineAddressTable;
struct AdapterSources;

struct DriverLinkLinuxParts {
  Netlink* netlink = nullptr;
  QueueCapture* queue = nullptr;
  FrameSender* sender = nullptr;
  QueueRules* rules = nullptr;
  DnsServers* dns = nullptr;
  ArpProbe* arp = nullptr;           // may be null: gateways only from the neighbour table
  DialupLinks* links = nullptr;      // may be null: no dial-up lines
  LineAddressTable* lineAddresses = nullptr;
  const Clock* clock = nullptr;
  std::string procSys = "/proc/sys";  // where the local port range is narrowed
  // Take TCP aggregates and send them whole (the sender must then have been
  // made with offloads).
  bool aggregates = false;
};

// The queue options of the engine. Without aggregates a slot holds a record
// of 1812 bytes, so no packet longer than 1777 bytes is of use, and a read
// of 36 such packets always fits the 64 KB batch. With them a slot holds
// any IPv4 packet, and a read of 32 of the largest fits its batch
// (AggregateReadBatchSize).
QueueOptions EngineQueueOptions(bool aggregates = false);
inline constexpr uint32_t kAggregateReadMessages = 32;
inline constexpr size_t kAggregateReadBatchSize = kAggregateReadMessages * (kRecordIp + 65535);

// Compiles the rule tables of one start into queue rules (pure, for tests).
// `lanAdapter`/`lanAddress` (numeric) say which adapter is the LAN and its
// own address; `names` gives each adapter's interface name. Tables of
// adapters without a name are skipped.
struct CompiledRules {
  std::vector<QueueRule> rules;
  // ICMP identifiers the capture takes per interface (kind 2 ranges); an
  // echo outside them goes on to the host.
  struct IcmpRange {
    uint32_t ifindex;
    uint16_t low, high;
  };
  std::vector<IcmpRange> icmpRanges;
};
// tcpAggregates: TCP entries go to the queues that hand over aggregates
// (kQueueTcpSessions, kQueueTcpPortMaps) instead of kQueueSessions and
// kQueuePortMaps.
CompiledRules CompileRuleTables(const std::vector<std::vector<uint8_t>>& tables, uint32_t lanAdapter,
                                uint32_t lanAddress, const std::map<uint32_t, std::string>& names,
                                bool tcpAggregates = false);

class DriverLinkLinux final : public DriverLink {
 public:
  explicit DriverLinkLinux(const DriverLinkLinuxParts& parts);
  ~DriverLinkLinux() override;

  bool Open() override;
  void Close() override;
  bool Reopen() override;
  int LoadConfig() override;
  int BindAdapters() override;
  int CheckLines() override;
  int SelectLine(int kind) override { return SelectLineByPolicy(kind); }
  Result<size_t> ReadBatch(std::span<uint8_t> batch, int timeoutMs) override;
  // The records go straight into free slots: one copy a packet.
  Result<size_t> ReadIntoPool(PacketPool& pool, int timeoutMs) override;
  bool SendToLine(PacketRecord& record, int line) override;
  bool SendToLan(PacketRecord& record) override;
  void FlushSends() override;
  void LogRunSummary() override;
  size_t ReadBatchSize() const override;
  size_t RecordCapacity() const override;
  bool LoadRuleTable(std::span<const uint8_t> table) override;
  void BeginRuleTables() override;
  void EndRuleTables() override;
  bool SetAdapterAddresses(uint32_t adapter, const std::array<uint32_t, 6>& addresses) override;

  // The handle of the interface with that exact name, -1 (logged) when none.
  uint32_t FindAdapterByName(const std::string& name);

  bool IsOpen() const { return open_; }
  const std::vector<QueueRule>& InstalledRules() const { return installed_.rules; }

  // What the capture lost: packets the kernel dropped for a full queue or
  // socket, packets too long for a slot, packets that found the batch full.
  struct CaptureLosses {
    uint64_t kernel = 0, tooLong = 0, batchFull = 0;
  };
  CaptureLosses Losses() const;

  // What became of aggregates: sent whole with an offload header, cut by
  // the engine because the sender refused the header (and the segments
  // that made), and the ones the queue cut short (longer than its 65531
  // bytes) that went on without their tail.
  struct AggregateCounts {
    uint64_t offloaded = 0, refused = 0, cut = 0, segments = 0, trimmed = 0;
  };
  AggregateCounts Aggregates() const;

 private:
  class BatchSink;
  struct OwnMac {
    std::atomic<uint32_t> ifindex{0};
    std::atomic<uint64_t> mac{0};
  };
  struct IcmpFilter {
    std::atomic<uint32_t> ifindex{0};
    std::atomic<uint32_t> range{0};  // low << 16 | high
  };

  AdapterSources Sources() const;
  bool RefreshInterfaces();
  bool BindSender(uint32_t ifindex);
  void ReleaseUnusedSenders();
  void SetOwnMac(int role, uint32_t ifindex, const MacAddress& mac);
  // The interface's own MAC when it is the LAN or a bound line.
  bool OwnMacOf(uint32_t ifindex, uint64_t& mac) const;
  // False for an ICMP packet whose identifier lies outside the range the
  // capture takes on its interface: it belongs to the host.
  bool IcmpWanted(const CapturedPacket& packet) const;
  bool InstallTables();
  void WatchKernelDrops();
  // Sends a record's frame on an interface of that MTU: queued as it is,
  // or, with aggregates, finished first (a partial checksum of one
  // segment) or sent whole with an offload header (an aggregate; cut here
  // when the sender refuses it). False when it did not go.
  Status SendFrame(PacketRecord& record, uint32_t ifindex, uint16_t mtu);
  // A truncated TCP aggregate made whole again without its tail; false
  // when the packet is not one.
  static bool TrimAggregate(uint8_t* ip, size_t received, bool checksumPartial);

  DriverLinkLinuxParts parts_;
  std::atomic<bool> open_{false};
  // Guards the interface list, the tables and the bound senders: the main
  // loop binds while the handle thread loads tables at its start.
  mutable std::mutex mu_;
  std::vector<InterfaceInfo> interfaces_;

  // The rule tables of the current start, in load order; the compiled
  // rules last installed.
  std::vector<std::vector<uint8_t>> tables_;
  bool collecting_ = false;
  CompiledRules installed_;
  // Adapters with a table loaded since the last start of the threads: a
  // line that comes up without one needs a restart to be captured.
  std::vector<uint32_t> tableAdapters_;
  bool tablesLoaded_ = false;

  // Read by the read thread (records) and the handle thread (sends) while
  // the main loop rebinds: each value is one atomic word.
  std::array<OwnMac, 1 + kMaxLines> ownMacs_;  // 0 LAN, 1..4 lines
  std::array<std::atomic<uint64_t>, kMaxLines> lineMacPacked_{};
  std::array<std::atomic<uint64_t>, kMaxLines> gatewayMacPacked_{};
  std::array<IcmpFilter, 1 + kMaxLines> icmpFilters_;
  std::vector<uint32_t> boundSenders_;

  std::map<uint32_t, std::array<uint32_t, 6>> adapterAddresses_;

  std::unique_ptr<BatchSink> sink_;
  std::atomic<uint64_t> tooLong_{0}, batchFull_{0}, kernelDrops_{0};
  std::atomic<uint64_t> offloaded_{0}, offloadRefused_{0}, cut_{0}, cutSegments_{0}, trimmed_{0};
  // Where the engine builds the segments of an aggregate it cuts itself
  // (handle thread only).
  std::vector<uint8_t> segmentScratch_;
  uint64_t lastEnobufs_ = 0;
  uint32_t lastDropCheck_ = 0;
};

}  // namespace zr::nat
