#include "nat/core/DriverLinkLinux.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "nat/core/DriverRules.h"
#include "nat/core/NatStrings.h"
#include "nat/core/PacketPool.h"
#include "nat/translate/Adapters.h"
#include "nat/translate/Aggregate.h"
#include "nat/translate/Checksum.h"
#include "platform/clock/Clock.h"
#include "platform/netlink/Netlink.h"
#include "platform/sender/FrameSender.h"
#include "platform/sysctl/PortRange.h"
#include "runtime/Logging.h"

namespace zr::nat {

namespace {

constexpr size_t kRecordOverhead = kRecordIp;  // record header + Ethernet header
constexpr uint32_t kDropCheckMs = 1000;
constexpr uint8_t kIpIcmp = 1;

uint64_t PackMac(const MacAddress& mac) {
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) v |= static_cast<uint64_t>(mac[i]) << (8 * i);
  return v;
}

void UnpackMac(uint64_t v, uint8_t* out) {
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One address triple of an entry: flag 1 inside addr/mask, flag 0 outside
// it, mask 0 any address.
struct AddressMatch {
  uint32_t address, mask;
  uint8_t flag;
};

bool IsPrefixMask(uint32_t mask) {
  uint32_t inverted = ~mask;
  return (inverted & (inverted + 1)) == 0;
}

// Fills one side of a queue rule from an address triple; false for a mask
// iptables cannot express.
bool ApplyMatch(const AddressMatch& m, uint32_t& address, uint32_t& mask, bool& negate) {
  if (m.mask == 0) return true;
  if (!IsPrefixMask(m.mask)) return false;
  address = htonl(m.address & m.mask);
  mask = htonl(m.mask);
  negate = m.flag == 0;
  return true;
}

// The address part of an entry; false when the entry is not compiled for
// this adapter.
bool ApplyAddresses(QueueRule& q, const AddressMatch& src, const AddressMatch& dst, bool lan, uint32_t lanAddress) {
  if (src.flag == 0 && dst.flag == 0 && src.mask != 0 && dst.mask != 0) {
    // The DNS relay entry: queries to the LAN adapter's own address. On a
    // line's table it is a leftover of the LAN side and means nothing.
    if (!lan || lanAddress == 0) return false;
    q.dstAddress = htonl(lanAddress);
    q.dstMask = 0xFFFFFFFFu;
    return true;
  }
  // A line's table repeats the LAN side's entries past its own; entries
  // that ask for a LAN source would capture spoofed packets on the line.
  if (!lan && src.flag == 1 && src.mask != 0) return false;
  if (!ApplyMatch(src, q.srcAddress, q.srcMask, q.srcNegate)) return false;
  if (!ApplyMatch(dst, q.dstAddress, q.dstMask, q.dstNegate)) return false;
  // On the LAN, a destination the entry does not pin down leaves this
  // host's own addresses to the host. On a line the host's addresses are
  // the very ones the engine answers for (its ports, the mapped ports).
  if (lan && !(dst.flag == 1 && dst.mask != 0)) q.dstType = QueueRule::DstType::kNotLocal;
  return true;
}

void Emit(CompiledRules& out, QueueRule q) {
  QueueRule exempt = q;
  exempt.action = QueueRule::Action::kNoTrack;
  exempt.queueNumber = 0;
  for (const QueueRule& r : {exempt, q}) {
    if (std::find(out.rules.begin(), out.rules.end(), r) == out.rules.end()) out.rules.push_back(r);
  }
}

}  // namespace

QueueOptions EngineQueueOptions(bool aggregates) {
  QueueOptions o;
  if (!aggregates) {
    o.copyRange = static_cast<uint32_t>(kSlotRecordCapacity - kRecordOverhead);
    o.batchSize = static_cast<uint32_t>(65536 / kSlotRecordCapacity);
    return o;
  }
  // All of every packet: the kernel stops at 65531 bytes, and an aggregate
  // longer than that arrives cut (TrimAggregate).
  o.copyRange = 65535;
  o.batchSize = kAggregateReadMessages;
  o.aggregateQueues = {kQueueTcpSessions, kQueueTcpPortMaps};
  return o;
}

CompiledRules CompileRuleTables(const std::vector<std::vector<uint8_t>>& tables, uint32_t lanAdapter,
                                uint32_t lanAddress, const std::map<uint32_t, std::string>& names,
                                bool tcpAggregates) {
  CompiledRules out;
  for (const std::vector<uint8_t>& table : tables) {
    RuleTableView view;
    if (!ParseRuleTable(table, view)) continue;
    auto name = names.find(view.adapter);
    if (name == names.end() || view.adapter == kNoAdapter) continue;
    const bool lan = view.adapter == lanAdapter;
    for (uint32_t e = 0; e < view.count; ++e) {
      const uint8_t* entry = view.entries.data() + kRuleEntrySize * e;
      QueueRule q;
      q.inInterface = name->second;
      if (view.kind == kTableIcmp) {
        const IcmpRule r = IcmpRule::Decode(entry);
        q.protocol = kIpIcmp;
        q.queueNumber = kQueueSessions;
        if (!ApplyAddresses(q, {r.address1, r.mask1, r.flag1}, {r.address2, r.mask2, r.flag2}, lan, lanAddress))
          continue;
        Emit(out, q);
        if (r.idFirst != 0 || r.idLast != 65535) {
          bool known = std::any_of(out.icmpRanges.begin(), out.icmpRanges.end(),
                                   [&](const CompiledRules::IcmpRange& x) { return x.ifindex == view.adapter; });
          if (!known) out.icmpRanges.push_back({view.adapter, r.idFirst, r.idLast});
        }
        continue;
      }
      if (view.kind != kTableTcp && view.kind != kTableUdp) break;
      const CaptureRule r = DecodeRule(entry);
      if (r.code == kKindOrdinary) {
        q.queueNumber = kQueueSessions;
      } else if (r.code == kKindPortMap) {
        q.queueNumber = kQueuePortMaps;
      } else {
        continue;  // zero-filled positions of a short table, or unknown codes
      }
      q.protocol = view.kind == kTableTcp ? 6 : 17;
      if (tcpAggregates && view.kind == kTableTcp)
        q.queueNumber = r.code == kKindOrdinary ? kQueueTcpSessions : kQueueTcpPortMaps;
      if (!ApplyAddresses(q, {r.address1, r.mask1, r.flag1}, {r.address2, r.mask2, r.flag2}, lan, lanAddress))
        continue;
      // The first range is the destination port, the second the source port.
      if (r.range1First > r.range1Last || r.range2First > r.range2Last) continue;
      q.dstPortLow = r.range1First;
      q.dstPortHigh = r.range1Last;
      q.srcPortLow = r.range2First;
      q.srcPortHigh = r.range2Last;
      Emit(out, q);
    }
  }
  return out;
}

// Lays each queued packet as a packet record into the batch, or straight
// into a free slot of the pool.
class DriverLinkLinux::BatchSink final : public CaptureSink {
 public:
  explicit BatchSink(DriverLinkLinux& link) : link_(link) {}
  void Reset(std::span<uint8_t> batch) {
    batch_ = batch;
    pool_ = nullptr;
    used_ = 0;
  }
  void Reset(PacketPool& pool) {
    batch_ = {};
    pool_ = &pool;
    used_ = 0;
  }
  size_t Used() const { return used_; }

  Verdict OnPacket(const CapturedPacket& p) override {
    uint64_t ownMac = 0;
    // Only the LAN and the bound lines are captured; a rule left for an
    // interface that is no longer bound must not make its packets look as
    // if they came from the LAN.
    if (!link_.OwnMacOf(p.inIfindex, ownMac)) return Verdict::kAccept;
    // An aggregate longer than the queue copies lost at most its last few
    // bytes: the rest goes on (the sender sends the tail again), which
    // costs less than all of it.
    const bool trim = p.Truncated() && link_.parts_.aggregates && p.aggregate;
    const size_t capacity = pool_ ? pool_->RecordCapacity() : link_.RecordCapacity();
    if ((p.Truncated() && !trim) || p.payload.size() + kRecordOverhead > capacity) {
      link_.tooLong_.fetch_add(1, std::memory_order_relaxed);
      return Verdict::kDrop;
    }
    if (p.queue == kQueueSessions && !link_.IcmpWanted(p)) return Verdict::kAccept;
    const size_t total = p.payload.size() + kRecordOverhead;
    int slot = -1;
    uint8_t* r = nullptr;
    if (pool_) {
      slot = pool_->ClaimFreeSlot();
      if (slot < 0) {
        // As a full pool does with any record: lost, and the handle
        // thread woken all the same.
        pool_->Counters().poolFull.fetch_add(1, std::memory_order_relaxed);
        pool_->Ready().Set();
        return Verdict::kDrop;
      }
      r = pool_->Record(slot);
    } else {
      if (used_ + total > batch_.size()) {
        link_.batchFull_.fetch_add(1, std::memory_order_relaxed);
        return Verdict::kDrop;
      }
      r = batch_.data() + used_;
    }
    const uint32_t frame = static_cast<uint32_t>(p.payload.size() + kEthHeaderSize);
    StoreLe32(r, frame + static_cast<uint32_t>(kRecordHeaderSize));
    StoreLe32(r + 4, p.inIfindex);
    StoreLe32(r + 8, 0);
    const bool portMap = p.queue == kQueuePortMaps || p.queue == kQueueTcpPortMaps;
    StoreLe32(r + 12, portMap ? kKindPortMap : kKindOrdinary);
    StoreLe32(r + 16, frame);
    r[kRecordOffload] = static_cast<uint8_t>((p.checksumPartial ? kOffloadChecksumPartial : 0) |
                                             (p.aggregate ? kOffloadAggregate : 0));
    UnpackMac(ownMac, r + kRecordEthDst);
    if (p.hasSourceMac) {
      std::memcpy(r + kRecordEthSrc, p.sourceMac.data(), 6);
    } else {
      std::memset(r + kRecordEthSrc, 0, 6);
    }
    r[kRecordEtherType] = 0x08;
    r[kRecordEtherType + 1] = 0x00;
    if (!p.payload.empty()) std::memcpy(r + kRecordIp, p.payload.data(), p.payload.size());
    if (trim) {
      if (!TrimAggregate(r + kRecordIp, p.payload.size(), p.checksumPartial)) {
        link_.tooLong_.fetch_add(1, std::memory_order_relaxed);
        return Verdict::kDrop;
      }
      link_.trimmed_.fetch_add(1, std::memory_order_relaxed);
    }
    used_ += total;
    if (pool_) {
      pool_->MarkFull(slot);
      pool_->Counters().recordsQueued.fetch_add(1, std::memory_order_relaxed);
      pool_->Ready().Set();
    }
    return Verdict::kDrop;
  }

 private:
  DriverLinkLinux& link_;
  std::span<uint8_t> batch_;
  PacketPool* pool_ = nullptr;
  size_t used_ = 0;
};

DriverLinkLinux::DriverLinkLinux(const DriverLinkLinuxParts& parts)
    : parts_(parts), sink_(std::make_unique<BatchSink>(*this)) {
  if (parts_.aggregates) segmentScratch_.assign(kEthHeaderSize + 65535, 0);
}

size_t DriverLinkLinux::ReadBatchSize() const {
  return parts_.aggregates ? kAggregateReadBatchSize : DriverLink::ReadBatchSize();
}

size_t DriverLinkLinux::RecordCapacity() const {
  return parts_.aggregates ? kAggregateRecordCapacity : DriverLink::RecordCapacity();
}

bool DriverLinkLinux::TrimAggregate(uint8_t* ip, size_t received, bool checksumPartial) {
  if (received < 20 || received > 65535 || (ip[0] >> 4) != 4 || ip[9] != 6) return false;
  const size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
  if (ihl < 20 || received < ihl + 20) return false;
  const size_t thl = static_cast<size_t>(ip[ihl + 12] >> 4) * 4;
  if (thl < 20 || received < ihl + thl || LoadBe16(ip + 2) <= received) return false;
  StoreBe16(ip + 2, static_cast<uint16_t>(received));
  // The FIN belongs after the lost tail: it comes again with it.
  ip[ihl + 13] &= static_cast<uint8_t>(~0x01);
  StoreBe16(ip + 10, 0);
  StoreBe16(ip + 10, InternetChecksum(ip, ihl));
  // A complete checksum covered the lost bytes; a partial one is made
  // again from the header when the packet is sent.
  if (!checksumPartial) FinishChecksum(ip, received);
  return true;
}

DriverLinkLinux::~DriverLinkLinux() { Close(); }

bool DriverLinkLinux::OwnMacOf(uint32_t ifindex, uint64_t& mac) const {
  if (ifindex == 0) return false;
  for (const OwnMac& m : ownMacs_) {
    if (m.ifindex.load(std::memory_order_acquire) == ifindex) {
      mac = m.mac.load(std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

bool DriverLinkLinux::IcmpWanted(const CapturedPacket& p) const {
  const auto& payload = p.payload;
  if (payload.size() < 20 || payload[9] != kIpIcmp) return true;
  for (const IcmpFilter& f : icmpFilters_) {
    if (f.ifindex.load(std::memory_order_acquire) != p.inIfindex) continue;
    const uint32_t range = f.range.load(std::memory_order_relaxed);
    const size_t ihl = static_cast<size_t>(payload[0] & 0x0F) * 4;
    // Too short to carry an identifier: dispatch refuses it.
    if (payload.size() < ihl + 6) return true;
    const uint16_t id = LoadBe16(payload.data() + ihl + 4);
    return id >= (range >> 16) && id <= (range & 0xFFFF);
  }
  return true;
}

AdapterSources DriverLinkLinux::Sources() const {
  return AdapterSources{parts_.netlink, parts_.dns, parts_.arp, parts_.links};
}

bool DriverLinkLinux::RefreshInterfaces() {
  auto listed = parts_.netlink->ListInterfaces();
  if (!listed) return false;
  std::lock_guard lock(mu_);
  interfaces_ = std::move(*listed);
  return true;
}

bool DriverLinkLinux::Open() {
  if (open_.load()) return true;
  std::vector<uint16_t> queues{kQueueSessions, kQueuePortMaps};
  if (parts_.aggregates) queues.insert(queues.end(), {kQueueTcpSessions, kQueueTcpPortMaps});
  Status opened = parts_.queue->Open(queues, EngineQueueOptions(parts_.aggregates));
  if (!opened) {
    ZR_LOG(0, "netfilter queue: %s\n", opened.error().text.c_str());
    LogNatString(kStrNotInitialised);
    return false;
  }

  // The host's own connections must never pick a port of the translated
  // ranges, or their replies would be taken for the engine's.
  auto narrowed = NarrowLocalPortRange(parts_.procSys);
  if (!narrowed) {
    ZR_LOG(2, "net.ipv4.ip_local_port_range not narrowed: %s\n", narrowed.error().text.c_str());
  } else if (narrowed->changed) {
    ZR_LOG_ALWAYS(3, "net.ipv4.ip_local_port_range %u-%u narrowed to %u-%u: the host's own ports stay below 50000\n",
                  narrowed->oldLow, narrowed->oldHigh, narrowed->newLow, narrowed->newHigh);
  }

  // An empty chain of our own: whatever an engine that died left behind
  // goes, and nothing is captured before the tables come.
  Status installed = parts_.rules->Install({});
  if (!installed) {
    ZR_LOG(0, "queue rules: %s\n", installed.error().text.c_str());
    parts_.queue->Close();
    LogNatString(kStrNotInitialised);
    return false;
  }
  RefreshInterfaces();
  lastEnobufs_ = 0;
  lastDropCheck_ = parts_.clock->TickMs();
  open_ = true;
  return true;
}

void DriverLinkLinux::LogRunSummary() {
  const AggregateCounts a = Aggregates();
  const CaptureLosses l = Losses();
  const CaptureCounters c = parts_.queue->Counters();
  const auto n = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  ZR_LOG_ALWAYS(0,
                "packet path: %llu packets taken, %llu of them aggregates; %llu aggregates sent whole, %llu cut by the "
                "engine into %llu segments, %llu cut short by the queue; lost %llu to the kernel's queue, %llu too "
                "long, %llu to a full batch\n",
                n(c.packets), n(c.aggregates), n(a.offloaded), n(a.refused), n(a.segments), n(a.trimmed), n(l.kernel),
                n(l.tooLong), n(l.batchFull));
}

void DriverLinkLinux::Close() {
  if (!open_.exchange(false)) return;
  Status removed = parts_.rules->Remove();
  if (!removed) ZR_LOG(3, "queue rules not removed: %s\n", removed.error().text.c_str());
  parts_.sender->UnbindAll();
  parts_.queue->Close();
  std::lock_guard lock(mu_);
  boundSenders_.clear();
  tables_.clear();
  installed_ = {};
  tableAdapters_.clear();
  tablesLoaded_ = false;
  for (IcmpFilter& f : icmpFilters_) f.ifindex.store(0);
}

bool DriverLinkLinux::Reopen() {
  Close();
  if (!Open()) {
    LogNatString(kStrNotInitialised);
    return false;
  }
  // Senders are bound again by the next binding and line check.
  bindings_.lanAdapter = kNoAdapter;
  for (int i = 0; i < kMaxLines; ++i) bindings_.lineAdapter[i] = kNoAdapter;
  for (OwnMac& m : ownMacs_) m.ifindex.store(0);
  std::lock_guard lock(mu_);
  return !interfaces_.empty();
}

int DriverLinkLinux::LoadConfig() {
  int code = ReadConsoleSettings();
  if (code != 0) return code;
  AdapterInfo lan(Sources());
  bool dialup = false;
  if (!lan.SelectAdapter(lanDeviceName_, dialup)) {
    LogNatString(kStrLanAdapterConfig);
    return kStrLanAdapterConfig;
  }
  // The whole address, not a piece of its text: 192.0.2.1 is not
  // 192.0.2.12.
  const InterfaceInfo* info = lan.Interface();
  const uint32_t wanted = htonl(lanIp_);
  bool found = std::any_of(info->addresses.begin(), info->addresses.end(),
                           [&](const InterfaceAddress& a) { return a.address == wanted; });
  if (!found) {
    LogNatString(kStrLanAddressInvalid);
    return kStrLanAddressInvalid;
  }
  return 0;
}

uint32_t DriverLinkLinux::FindAdapterByName(const std::string& name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      std::lock_guard lock(mu_);
      if (const InterfaceInfo* info = FindInterface(interfaces_, name)) return info->ifindex;
    }
    if (attempt == 0 && !RefreshInterfaces()) break;
  }
  ZR_LOG(3, "Not found adapter's handle!\n");
  return kNoAdapter;
}

void DriverLinkLinux::SetOwnMac(int role, uint32_t ifindex, const MacAddress& mac) {
  ownMacs_[role].ifindex.store(0, std::memory_order_release);
  ownMacs_[role].mac.store(PackMac(mac), std::memory_order_relaxed);
  ownMacs_[role].ifindex.store(ifindex == kNoAdapter ? 0 : ifindex, std::memory_order_release);
}

bool DriverLinkLinux::BindSender(uint32_t ifindex) {
  {
    std::lock_guard lock(mu_);
    if (std::find(boundSenders_.begin(), boundSenders_.end(), ifindex) != boundSenders_.end() &&
        parts_.sender->IsBound(ifindex)) {
      return true;
    }
  }
  auto bound = parts_.sender->Bind(ifindex);
  if (!bound) {
    ZR_LOG(3, "cannot send on interface %u: %s\n", ifindex, bound.error().text.c_str());
    return false;
  }
  std::lock_guard lock(mu_);
  if (std::find(boundSenders_.begin(), boundSenders_.end(), ifindex) == boundSenders_.end())
    boundSenders_.push_back(ifindex);
  return true;
}

void DriverLinkLinux::ReleaseUnusedSenders() {
  std::vector<uint32_t> used{bindings_.lanAdapter};
  for (int i = 0; i < kMaxLines; ++i) used.push_back(bindings_.lineAdapter[i].load());
  std::vector<uint32_t> stale;
  {
    std::lock_guard lock(mu_);
    for (uint32_t ifindex : boundSenders_)
      if (std::find(used.begin(), used.end(), ifindex) == used.end()) stale.push_back(ifindex);
    std::erase_if(boundSenders_, [&](uint32_t i) { return std::find(stale.begin(), stale.end(), i) != stale.end(); });
  }
  for (uint32_t ifindex : stale) parts_.sender->Unbind(ifindex);
}

int DriverLinkLinux::BindAdapters() {
  RefreshInterfaces();
  AdapterInfo lan(Sources());
  bool dialup = false;
  auto fail = [](int id) {
    LogNatString(id);
    return id;
  };
  if (!lan.SelectAdapter(lanDeviceName_, dialup)) return fail(kStrLanAdapterConfig);

  const InterfaceInfo* info = lan.Interface();
  uint32_t address = 0, mask = 0;
  if (info->addresses.empty()) return fail(kStrLanNoAddress);
  if (info->addresses.size() > 1) {
    const uint32_t wanted = htonl(lanIp_);
    bool found = std::any_of(info->addresses.begin(), info->addresses.end(),
                             [&](const InterfaceAddress& a) { return a.address == wanted; });
    if (!found) return fail(kStrLanAddressInvalid);
    address = lanIp_;
    mask = lanMask_;
  } else {
    address = ntohl(info->addresses[0].address);
    mask = ntohl(info->addresses[0].mask);
  }

  int result = kUnchanged;
  if (address != bindings_.lanBoundIp || mask != bindings_.lanBoundMask) {
    bindings_.lanBoundIp = address;
    bindings_.lanBoundMask = mask;
    result = kBindingChanged;
  }
  if (address == 0 || mask == 0) return fail(kStrLanIpMaskInvalid);

  bindings_.lanMtu = lan.Mtu();
  bindings_.lanMac = lan.HardwareAddress();
  uint32_t adapter = FindAdapterByName(lan.InterfaceName());
  if (adapter == kNoAdapter || !BindSender(adapter)) return fail(kStrLanAdapterConfig);
  // Sessions remember the LAN adapter their replies go out on: a LAN
  // interface that was made anew needs the threads restarted as much as a
  // new address does.
  if (bindings_.lanAdapter != kNoAdapter && bindings_.lanAdapter != adapter) result = kBindingChanged;
  bindings_.lanAdapter = adapter;
  bindings_.lanIfName = lan.InterfaceName();
  SetOwnMac(0, adapter, bindings_.lanMac);
  return result;
}

int DriverLinkLinux::CheckLines() {
  LineBindings& b = bindings_;
  RefreshInterfaces();
  std::array<int, kMaxLines> result{};
  std::array<bool, kMaxLines> renumbered{};
  std::array<std::array<uint32_t, 6>, kMaxLines> owned{};

  for (int i = 0; i < kMaxLines; ++i) {
    auto unbind = [&](int code) {
      b.lineAdapter[i] = kNoAdapter;
      result[i] = code;
    };
    if (settings_.lineEnabled[i] != 1) {
      unbind(kStrAdapterMac);
      continue;
    }
    AdapterInfo a(Sources());
    bool dialup = false;
    // A line without carrier carries nothing: it counts as down.
    if (wanDeviceName_[i].empty() || !a.SelectAdapter(wanDeviceName_[i], dialup) || !a.Running()) {
      unbind(kStrWanAdapterInvalid);
      continue;
    }
    b.lineIsDialup[i] = dialup ? 1 : 0;
    const uint32_t address = a.FirstAddress();
    if (address != b.lineIp[i].load()) {
      b.lineIp[i] = address;
      result[i] = kLineAddressChanged;
      renumbered[i] = true;
    }
    if (address == 0) {
      unbind(kStrWanAdapterInvalid);
      continue;
    }
    b.lineMask[i] = a.FirstMask();
    b.lineMtu[i] = settings_.lineMtuConfig[i] != 0 ? static_cast<uint16_t>(settings_.lineMtuConfig[i]) : a.Mtu();
    // A PPP link has no hardware address and needs none: its frames go out
    // without an Ethernet header.
    const bool ethernet = a.AdapterType() == kHwEther;
    const MacAddress mac = a.HardwareAddress();
    if (ethernet && mac == MacAddress{}) {
      unbind(kStrAdapterMac);
      continue;
    }
    b.lineMac[i] = mac;

    MacAddress gateway{};
    if (!ethernet || a.GatewayAddress() == address) {
      // A point-to-point line: its own MAC with the halves swapped.
      gateway = {mac[3], mac[4], mac[5], mac[0], mac[1], mac[2]};
    } else if (!a.GatewayMac(gateway)) {
      gateway = {1, 1, 1, 1, 1, 1};
    }
    b.gatewayMac[i] = gateway;

    const uint32_t adapter = FindAdapterByName(a.InterfaceName());
    if (adapter == kNoAdapter || !BindSender(adapter)) {
      LogNatString(kStrWanAdapterInvalid);
      unbind(kStrWanAdapterInvalid);
      continue;
    }
    lineMacPacked_[i].store(PackMac(mac), std::memory_order_relaxed);
    gatewayMacPacked_[i].store(PackMac(gateway), std::memory_order_relaxed);
    b.lineAdapter[i] = adapter;
    b.lineIfName[i] = a.InterfaceName();
    SetOwnMac(1 + i, adapter, mac);

    uint32_t dns1 = 0, dns2 = 0;
    std::string text1, text2;
    if (a.GetDnsAddresses(dns1, dns2) && a.GetDnsServers(text1, text2)) {
      b.lineDns1[i] = dns1;
      b.lineDns2[i] = dns2;
      b.lineDns1Text[i] = text1;
      b.lineDns2Text[i] = text2;
    } else {
      ZR_LOG(2, "%s", a.ErrorText().c_str());
      b.lineDns1[i] = b.lineDns2[i] = 0;
      b.lineDns1Text[i].clear();
      b.lineDns2Text[i].clear();
      if (result[i] == 0) result[i] = kStrDnsError;
    }
    size_t n = 0;
    for (const InterfaceAddress& addr : a.Interface()->addresses) {
      if (n == owned[i].size()) break;
      owned[i][n++] = addr.address;
    }
  }

  bool needTables = false;
  for (int i = 0; i < kMaxLines; ++i) {
    const uint32_t now = b.lineAdapter[i].load();
    const uint32_t before = b.lineAdapterPrev[i];
    if (now != kNoAdapter && before == kNoAdapter) {
      ZR_LOG_ALWAYS(0, "the NO.%d Wan line has connected\n", i + 1);
    } else if (now == kNoAdapter && before != kNoAdapter) {
      ZR_LOG_ALWAYS(0, "the NO.%d Wan line has break\n", i + 1);
      b.lineBroken[i] = 1;
    } else if (now != kNoAdapter && (now != before || renumbered[i])) {
      // Still up, but with another address or on another interface (an
      // ISP's new lease, a dial-up link that came back as another ppp):
      // the sessions of the old address can never be answered again.
      b.lineBroken[i] = 1;
    }
    if (now == kNoAdapter) {
      SetOwnMac(1 + i, kNoAdapter, {});
      parts_.lineAddresses->Clear(i);
    } else {
      parts_.lineAddresses->Set(i, true, now, owned[i]);
      std::lock_guard lock(mu_);
      // The capture's tables were made without this line: only a restart
      // of the threads, which loads them anew, lets its replies in.
      if (tablesLoaded_ && std::find(tableAdapters_.begin(), tableAdapters_.end(), now) == tableAdapters_.end())
        needTables = true;
    }
    b.lineAdapterPrev[i] = now;
  }
  ReleaseUnusedSenders();

  bool anyBound = false, addressChanged = needTables;
  for (int i = 0; i < kMaxLines; ++i) {
    anyBound = anyBound || b.lineAdapter[i].load() != kNoAdapter;
    addressChanged = addressChanged || result[i] == kLineAddressChanged;
  }
  if (!anyBound) return kStrNoWanAdapter;
  return addressChanged ? kLineAddressChanged : kUnchanged;
}

Result<size_t> DriverLinkLinux::ReadBatch(std::span<uint8_t> batch, int timeoutMs) {
  if (!open_.load(std::memory_order_acquire)) return MakeError(EBADF, "capture not open");
  sink_->Reset(batch);
  Result<int> received = parts_.queue->Receive(*sink_, timeoutMs);
  WatchKernelDrops();
  if (!received) return received.error();
  return sink_->Used();
}

Result<size_t> DriverLinkLinux::ReadIntoPool(PacketPool& pool, int timeoutMs) {
  if (!open_.load(std::memory_order_acquire)) return MakeError(EBADF, "capture not open");
  sink_->Reset(pool);
  Result<int> received = parts_.queue->Receive(*sink_, timeoutMs);
  WatchKernelDrops();
  if (!received) return received.error();
  return sink_->Used();
}

void DriverLinkLinux::WatchKernelDrops() {
  const uint32_t now = parts_.clock->TickMs();
  const CaptureCounters counters = parts_.queue->Counters();
  bool due = now - lastDropCheck_ >= kDropCheckMs;
  if (!due && counters.enobufs == lastEnobufs_) return;
  lastDropCheck_ = now;
  lastEnobufs_ = counters.enobufs;
  uint64_t total = 0;
  for (uint16_t q : {kQueueSessions, kQueuePortMaps}) {
    auto stats = parts_.queue->KernelStats(q);
    if (stats) total += stats->queueDropped + stats->userDropped;
  }
  const uint64_t before = kernelDrops_.exchange(total, std::memory_order_relaxed);
  if (total > before) ZR_LOG(2, "packet queue overflow: %llu packets dropped\n", static_cast<unsigned long long>(total));
}

DriverLinkLinux::CaptureLosses DriverLinkLinux::Losses() const {
  return {kernelDrops_.load(), tooLong_.load(), batchFull_.load()};
}

DriverLinkLinux::AggregateCounts DriverLinkLinux::Aggregates() const {
  return {offloaded_.load(), offloadRefused_.load(), cut_.load(), cutSegments_.load(), trimmed_.load()};
}

Status DriverLinkLinux::SendFrame(PacketRecord& record, uint32_t ifindex, uint16_t mtu) {
  const std::span<const uint8_t> frame(record.Frame(), record.FrameLength());
  if (mtu == 0) mtu = 1500;
  // Without aggregates, and for every packet with complete checksums that
  // fits the MTU, the frame goes as it is.
  if (!parts_.aggregates || (record.Offload() == 0 && record.IpLength() <= mtu))
    return parts_.sender->Queue(ifindex, frame);

  uint8_t* ip = record.Ip();
  TcpShape shape;
  const size_t room = ParseTcpShape(ip, record.IpLength(), shape) ? SegmentRoom(shape, mtu) : 0;
  size_t segment = room;
  if (record.SegmentSize() != 0) segment = std::min<size_t>(segment, record.SegmentSize());
  if (segment == 0 || shape.Payload() <= segment) {
    // One packet (or none the engine could cut: not TCP, or an MTU its
    // headers fill): it leaves finished, in the batch.
    if (record.ChecksumPartial()) FinishChecksum(ip, record.IpLength());
    return parts_.sender->Queue(ifindex, frame);
  }

  const bool partial = record.ChecksumPartial();
  if (partial) SetPartialChecksum(ip, shape);
  FrameOffload offload;
  offload.segmentSize = static_cast<uint16_t>(segment);
  offload.ecn = (ip[shape.ipHeader + 13] & 0x80) != 0;
  offload.checksumPartial = partial;
  offload.checksumStart = static_cast<uint16_t>(shape.ipHeader);
  offload.checksumOffset = 16;
  offload.headerLength = static_cast<uint16_t>(shape.Headers());
  Status sent = parts_.sender->SendOffloaded(ifindex, frame, offload);
  if (sent) {
    offloaded_.fetch_add(1, std::memory_order_relaxed);
    return sent;
  }
  const int code = sent.error().code;
  if (code != EINVAL && code != EOPNOTSUPP) return sent;
  // The kernel would not take the header: the engine cuts the segments
  // itself and they leave the old way.
  if (offloadRefused_.fetch_add(1, std::memory_order_relaxed) == 0) {
    ZR_LOG_ALWAYS(2, "aggregates are cut by the engine: interface %u refused the offload header (%s)\n", ifindex,
                  sent.error().text.c_str());
  }
  Status last;
  const size_t made = CutAggregate(frame, segment, segmentScratch_, [&](std::span<const uint8_t> piece) {
    Status s = parts_.sender->Queue(ifindex, piece);
    if (!s) last = s;
    return static_cast<bool>(s);
  });
  cut_.fetch_add(1, std::memory_order_relaxed);
  cutSegments_.fetch_add(made, std::memory_order_relaxed);
  if (made == 0) return MakeError(EINVAL, "aggregate not cut");
  return last;
}

bool DriverLinkLinux::SendToLine(PacketRecord& record, int line) {
  if (line < 0 || line >= kMaxLines || settings_.lineEnabled[line] != 1) return false;
  const uint32_t adapter = bindings_.lineAdapter[line].load(std::memory_order_relaxed);
  const uint32_t frame = record.FrameLength();
  if (adapter == kNoAdapter || frame < kEthHeaderSize || frame > record.Capacity() - kRecordHeaderSize) return false;
  record.SetAdapter(adapter);
  UnpackMac(gatewayMacPacked_[line].load(std::memory_order_relaxed), record.EthDst());
  UnpackMac(lineMacPacked_[line].load(std::memory_order_relaxed), record.EthSrc());
  Status sent = SendFrame(record, adapter, bindings_.lineMtu[line]);
  if (!sent) {
    ZR_LOG(3, "send outside error %d\n", sent.error().code);
    return false;
  }
  traffic_.bytesSent.fetch_add(frame, std::memory_order_relaxed);
  return true;
}

bool DriverLinkLinux::SendToLan(PacketRecord& record) {
  const uint32_t frame = record.FrameLength();
  if (frame < kEthHeaderSize || frame > record.Capacity() - kRecordHeaderSize) return false;
  Status sent;
  if (record.Flag() == 1) {
    // Back to this host's own stack, never onto a wire; the IP total
    // length, not the frame's padding, is the packet. The host checks
    // what it receives: a checksum left to the sender is finished here.
    size_t length = record.IpLength();
    if (length >= 4) length = std::min<size_t>(length, LoadBe16(record.Ip() + 2));
    if (record.ChecksumPartial()) FinishChecksum(record.Ip(), length);
    sent = parts_.sender->DeliverToHost(std::span<const uint8_t>(record.Ip(), length));
  } else {
    sent = SendFrame(record, record.Adapter(), bindings_.lanMtu);
  }
  if (!sent) {
    ZR_LOG(3, "send inside error %d\n", sent.error().code);
    return false;
  }
  traffic_.bytesSent.fetch_add(frame, std::memory_order_relaxed);
  return true;
}

void DriverLinkLinux::FlushSends() {
  const size_t refused = parts_.sender->Flush();
  if (refused > 0) ZR_LOG(3, "send error: %zu frames refused\n", refused);
}

void DriverLinkLinux::BeginRuleTables() {
  std::lock_guard lock(mu_);
  tables_.clear();
  collecting_ = true;
}

void DriverLinkLinux::EndRuleTables() {
  {
    std::lock_guard lock(mu_);
    collecting_ = false;
  }
  InstallTables();
}

bool DriverLinkLinux::LoadRuleTable(std::span<const uint8_t> table) {
  RuleTableView view;
  if (!ParseRuleTable(table, view)) return false;
  bool now = false;
  {
    std::lock_guard lock(mu_);
    // A table replaces the earlier one of the same adapter and kind.
    std::erase_if(tables_, [&](const std::vector<uint8_t>& t) {
      RuleTableView old;
      return ParseRuleTable(t, old) && old.adapter == view.adapter && old.kind == view.kind;
    });
    tables_.emplace_back(table.begin(), table.end());
    now = !collecting_;
  }
  return now ? InstallTables() : true;
}

bool DriverLinkLinux::InstallTables() {
  CompiledRules compiled;
  std::vector<uint32_t> adapters;
  {
    std::lock_guard lock(mu_);
    std::map<uint32_t, std::string> names;
    for (const InterfaceInfo& info : interfaces_) names[info.ifindex] = info.name;
    compiled = CompileRuleTables(tables_, bindings_.lanAdapter, bindings_.lanBoundIp, names, parts_.aggregates);
    for (const std::vector<uint8_t>& t : tables_) {
      RuleTableView view;
      if (ParseRuleTable(t, view) && names.count(view.adapter)) adapters.push_back(view.adapter);
    }
  }
  Status installed = parts_.rules->Install(compiled.rules);
  if (!installed) {
    ZR_LOG(3, "queue rules not loaded: %s\n", installed.error().text.c_str());
    return false;
  }
  for (size_t i = 0; i < icmpFilters_.size(); ++i) {
    IcmpFilter& f = icmpFilters_[i];
    f.ifindex.store(0, std::memory_order_release);
    if (i < compiled.icmpRanges.size()) {
      const auto& r = compiled.icmpRanges[i];
      f.range.store((static_cast<uint32_t>(r.low) << 16) | r.high, std::memory_order_relaxed);
      f.ifindex.store(r.ifindex, std::memory_order_release);
    }
  }
  std::lock_guard lock(mu_);
  installed_ = std::move(compiled);
  tableAdapters_ = std::move(adapters);
  tablesLoaded_ = true;
  return true;
}

bool DriverLinkLinux::SetAdapterAddresses(uint32_t adapter, const std::array<uint32_t, 6>& addresses) {
  std::lock_guard lock(mu_);
  adapterAddresses_[adapter] = addresses;
  return true;
}

}  // namespace zr::nat
