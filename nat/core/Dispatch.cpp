#include "nat/core/Dispatch.h"

#include <cstring>

#include "nat/core/DriverLink.h"
#include "nat/translate/Aggregate.h"
#include "platform/clock/Clock.h"

namespace zr::nat {

namespace {

constexpr uint8_t kIpIcmp = 1;
constexpr uint8_t kIpTcp = 6;
constexpr uint8_t kIpUdp = 17;
constexpr size_t kIpMinHeader = 20;
constexpr size_t kTcpMinHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr size_t kIcmpHeader = 8;  // type, code, checksum, identifier, sequence
constexpr uint32_t kFragmentExpiryMs = 5000;

// Flags and offset shifted left by two within 16 bits: more-fragments ends up
// in the top bit and offset x 4 below it.
constexpr uint16_t kMoreFragments = 0x8000;
constexpr uint16_t kLastFragmentBelow = 0x7FFC;

}  // namespace

FragmentCache::FragmentCache() { Clear(); }

uint32_t FragmentCache::Key(uint32_t srcIpHost, const uint8_t* ipIdBytes) {
  return (srcIpHost << 16) + LoadLe16(ipIdBytes);
}

void FragmentCache::Clear() {
  heads_.fill(-1);
  for (size_t i = 0; i < kNodes; ++i) nodes_[i].next = i + 1 < kNodes ? static_cast<int32_t>(i + 1) : -1;
  free_ = 0;
  size_ = 0;
}

void FragmentCache::Store(uint32_t key, const PacketInfo& info) {
  const uint32_t bucket = Bucket(key);
  for (int32_t n = heads_[bucket]; n >= 0; n = nodes_[n].next) {
    if (nodes_[n].key == key) {
      nodes_[n].value = info;
      return;
    }
  }
  // The caller empties the cache above 100 entries, so the pool never runs
  // dry; should it all the same, starting afresh is what that flush does.
  if (free_ < 0) Clear();
  int32_t n = free_;
  free_ = nodes_[n].next;
  nodes_[n] = Node{heads_[bucket], bucket, key, info};
  heads_[bucket] = n;
  ++size_;
}

const PacketInfo* FragmentCache::Find(uint32_t key) const {
  for (int32_t n = heads_[Bucket(key)]; n >= 0; n = nodes_[n].next)
    if (nodes_[n].key == key) return &nodes_[n].value;
  return nullptr;
}

Dispatcher::Dispatcher(DriverLink& driver, PacketHandlers& handlers, const Clock& clock)
    : driver_(driver), handlers_(handlers), clock_(clock) {}

int Dispatcher::Dispatch(PacketRecord& record) {
  auto done = [this](DispatchResult r) {
    counts_[r].fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(r);
  };

  // What every handler relies on, checked before anything of the packet is
  // read: a whole IPv4 header inside the frame, and a total length that
  // does not reach past the frame.
  const uint32_t frameLength = record.FrameLength();
  if (frameLength > record.Capacity() - kRecordHeaderSize || frameLength < kEthHeaderSize + kIpMinHeader) {
    return done(kBadIpHeader);
  }
  const uint8_t* ip = record.Ip();
  const size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
  const size_t totalLength = LoadBe16(ip + 2);
  if ((ip[0] >> 4) != 4 || ihl < kIpMinHeader || totalLength < ihl || totalLength > frameLength - kEthHeaderSize) {
    return done(kBadIpHeader);
  }

  // Line test: in on a line, or a LAN packet for a line's own address,
  // which belongs to this host and goes back to it untranslated.
  const LineBindings& b = driver_.Bindings();
  bool fromLine = false;
  uint32_t dstNet;
  std::memcpy(&dstNet, ip + 16, 4);
  for (int i = 0; i < kMaxLines; ++i) {
    const uint32_t adapter = b.lineAdapter[i].load(std::memory_order_relaxed);
    if (adapter == kNoAdapter) continue;
    if (record.Adapter() == adapter) {
      fromLine = true;
      break;
    }
    if (dstNet == b.lineIp[i].load(std::memory_order_relaxed)) {
      record.SetFlag(1);
      driver_.SendToLan(record);
      return done(kHandedToHost);
    }
  }

  PacketInfo info;
  std::memset(&info, 0, sizeof info);
  switch (ip[9]) {
    case kIpIcmp: info.protocolKind = kProtoIcmp; break;
    case kIpTcp: info.protocolKind = kProtoTcp; break;
    case kIpUdp: info.protocolKind = kProtoUdp; break;
    default: return done(kOtherProtocol);
  }

  const uint16_t f = static_cast<uint16_t>(LoadBe16(ip + 6) << 2);
  // Only an unfragmented TCP packet travels as an aggregate or with its
  // checksum left to the sender (the handlers and the send know how);
  // anything else the capture marked is finished here, before the
  // handlers split or rewrite it as a whole packet.
  if (record.Offload() != 0 && (info.protocolKind != kProtoTcp || f != 0)) {
    if (record.ChecksumPartial()) FinishChecksum(record.Ip(), totalLength);
    record.SetOffload(0);
  }
  std::memcpy(&info.ipId, ip + 4, 2);
  info.srcIp = LoadBe32(ip + 12);
  info.dstIp = LoadBe32(ip + 16);

  if (f == 0 || f == kMoreFragments) {
    // Unfragmented or first fragment: the transport header the handlers
    // read must be inside the packet (a first fragment that splits the TCP
    // header is refused, as tiny-fragment attacks need).
    const uint8_t* l4 = ip + ihl;
    const size_t l4Length = totalLength - ihl;
    if (info.protocolKind == kProtoIcmp) {
      if (l4Length < kIcmpHeader) return done(kShortIcmp);
      info.icmpType = l4[0];
      info.icmpCode = l4[1];
      info.icmpId = LoadBe16(l4 + 4);
      std::memcpy(&info.icmpIdNet, l4 + 4, 2);
    } else {
      if (info.protocolKind == kProtoTcp) {
        const size_t dataOffset = static_cast<size_t>(l4Length >= kTcpMinHeader ? l4[12] >> 4 : 0) * 4;
        if (l4Length < kTcpMinHeader || dataOffset < kTcpMinHeader || dataOffset > l4Length) {
          return done(kShortTransport);
        }
      } else if (l4Length < kUdpHeader) {
        return done(kShortTransport);
      }
      info.srcPort = LoadBe16(l4);
      info.dstPort = LoadBe16(l4 + 2);
      std::memcpy(&info.srcPortNet, l4, 2);
      std::memcpy(&info.dstPortNet, l4 + 2, 2);
    }
    if (f == 0) {
      info.fragmentState = kNotFragmented;
    } else {
      info.fragmentState = kFirstFragment;
      info.fragmentExpiry = clock_.TickMs() + kFragmentExpiryMs;
      if (fragments_.Size() > FragmentCache::kFlushAbove) fragments_.Clear();
      fragments_.Store(FragmentCache::Key(info.srcIp, ip + 4), info);
    }
  } else {
    const PacketInfo* first = fragments_.Find(FragmentCache::Key(info.srcIp, ip + 4));
    if (!first) return done(kNoFirstFragment);
    info = *first;
    info.fragmentState = f < kLastFragmentBelow ? kLastFragment : kMiddleFragment;
  }

  return done(static_cast<DispatchResult>(CallHandler(record, info, fromLine)));
}

int Dispatcher::CallHandler(PacketRecord& record, PacketInfo& info, bool fromLine) {
  const uint32_t kind = record.Kind();
  if (kind == kKindOrdinary) {
    switch (info.protocolKind) {
      case kProtoIcmp: fromLine ? handlers_.InboundIcmp(record, info) : handlers_.OutboundIcmp(record, info); break;
      case kProtoTcp: fromLine ? handlers_.InboundTcp(record, info) : handlers_.OutboundTcp(record, info); break;
      default: fromLine ? handlers_.InboundUdp(record, info) : handlers_.OutboundUdp(record, info); break;
    }
    return kDispatched;
  }
  if (kind == kKindPortMap && info.protocolKind != kProtoIcmp) {
    if (info.protocolKind == kProtoTcp) {
      fromLine ? handlers_.DnatInboundTcp(record, info) : handlers_.DnatReplyTcp(record, info);
    } else {
      fromLine ? handlers_.DnatInboundUdp(record, info) : handlers_.DnatReplyUdp(record, info);
    }
    return kDispatched;
  }
  return kNoHandler;
}

}  // namespace zr::nat
