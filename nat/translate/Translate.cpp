// Outbound translation: LAN packets become packets of a WAN line.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/Bytes.h"
#include "nat/core/NatStrings.h"
#include "nat/translate/AccessControl.h"
#include "nat/translate/Aggregate.h"
#include "nat/translate/Checksum.h"
#include "nat/translate/Ftp.h"
#include "nat/translate/NatTranslator.h"
#include "nat/translate/TranslateStrings.h"
#include "platform/clock/Clock.h"
#include "runtime/Logging.h"

namespace zr::nat {

namespace {

// The ICMP queries whose bytes 4-5 are the sender's identifier: echo,
// timestamp, information and address-mask requests. Errors carry none.
bool CarriesIdentifier(uint8_t type) { return type == 8 || type == 13 || type == 15 || type == 17; }
constexpr uint16_t kDnsPort = 53;
// The smallest MTU an IPv4 link may have; a line that reports less (or
// nothing) would leave no room for the data of a fragment.
constexpr uint32_t kMinimumMtu = 68;
constexpr uint32_t kDefaultMtu = 1500;
constexpr uint8_t kOptionEnd = 0, kOptionNop = 1, kOptionMss = 2, kOptionCopied = 0x80;
// What an end that announces no MSS may be sent (RFC 9293).
constexpr uint16_t kDefaultMss = 536;

// Options without the copied flag belong to the first fragment only; the
// later pieces carry NOPs in their place, so their header keeps its length.
void BlankUncopiedOptions(uint8_t* header, size_t headerLength) {
  for (size_t i = ipv4::kMinHeader; i < headerLength;) {
    const uint8_t kind = header[i];
    if (kind == kOptionEnd) break;
    if (kind == kOptionNop) {
      ++i;
      continue;
    }
    if (i + 1 >= headerLength || header[i + 1] < 2 || i + header[i + 1] > headerLength) {
      std::memset(header + i, kOptionNop, headerLength - i);
      break;
    }
    const size_t length = header[i + 1];
    if ((kind & kOptionCopied) == 0) std::memset(header + i, kOptionNop, length);
    i += length;
  }
}
}  // namespace

NatTranslator::NatTranslator(DriverLink& driver, Clock& clock, policy::IpMacBinding& binding,
                             policy::DnatServerTable& servers, SessionTimeouts& timeouts, ScheduleClock& schedule)
    : driver_(driver),
      clock_(clock),
      binding_(binding),
      servers_(servers),
      timeouts_(timeouts),
      schedule_(schedule),
      sessions_(driver),
      pieceBuffer_(kRecordIp + 65535) {}

uint32_t NatTranslator::Now() const { return clock_.TickMs(); }

uint32_t NatTranslator::LineAddress(int line) const { return ntohl(driver_.Bindings().lineIp[line]); }

uint16_t NatTranslator::LineSendMtu(int line) const {
  const uint16_t mtu = driver_.Bindings().lineMtu[line];
  return mtu == 0 ? kDefaultMtu : mtu;
}

uint16_t NatTranslator::LanSendMtu() const {
  const uint16_t mtu = driver_.Bindings().lanMtu;
  return mtu == 0 ? kDefaultMtu : mtu;
}

uint16_t NatTranslator::PathMtu(int line) const {
  const LineBindings& b = driver_.Bindings();
  const uint32_t lineMtu = b.lineMtu[line];
  const uint32_t lanMtu = b.lanMtu;
  uint32_t mtu = lineMtu == 0 ? lanMtu : lanMtu == 0 ? lineMtu : std::min(lineMtu, lanMtu);
  if (mtu == 0) mtu = kDefaultMtu;
  return static_cast<uint16_t>(std::clamp<uint32_t>(mtu, kMinimumMtu, 65535));
}

int NatTranslator::LineOfAddress(uint32_t address) const {
  if (lineOfAddress_) return lineOfAddress_(address);
  const LineBindings& b = driver_.Bindings();
  for (int line = 0; line < kMaxLines; ++line) {
    if (b.lineAdapter[line].load(std::memory_order_relaxed) != kNoAdapter && LineAddress(line) == address) return line;
  }
  return -1;
}

bool NatTranslator::Parse(PacketRecord& record, PacketInfo& info, uint8_t protocol, PacketView& view) {
  if (ParsePacket(record, protocol, info, view)) return true;
  ++counters_.malformed;
  return false;
}

bool NatTranslator::BindingAllows(const PacketRecord& record, uint32_t source) const {
  MacAddress mac;
  std::memcpy(mac.data(), record.EthSrc(), mac.size());
  return binding_.CheckIpMacBinding(source, mac);
}

bool NatTranslator::ReloadIpMacBinding() {
  if (binding_.LoadIpMacBinding(driver_.ConsoleDir())) return true;
  LogNatString(kStrIpMacFileError);
  return false;
}

bool NatTranslator::BeginRun(DriverRuleArrays& rules) {
  for (auto& array : rules.arrays) array.clear();
  // The tables stay allocated for the life of the engine (the diagnostic
  // console may be reading them when a run ends); a run starts them empty.
  sessions_.ResetAll();
  ReloadIpMacBinding();
  if (access_) access_->LoadAccessPolicy(driver_.ConsoleDir());
  LoadDnatRules(rules);
  rules.dnsRule = ReadDnsRule(driver_.ConsoleDir());
  return true;
}

void NatTranslator::ReloadRules(DriverRuleArrays& rules) {
  for (auto& array : rules.arrays) array.clear();
  // The maps key each mapping by its line: a line that came up since the
  // start (or on another interface) gets its mappings only from a rebuild.
  LoadDnatRules(rules);
  rules.dnsRule = ReadDnsRule(driver_.ConsoleDir());
}

void NatTranslator::EndRun() {
  if (access_) access_->ReleaseAccessPolicy();
  sessions_.ResetAll();
  maps_.Clear();
}

void NatTranslator::ApplyOutboundSeqDelta(const NatSession& s, uint8_t* t) {
  if (s.seqDelta == 0 && s.seqDeltaBefore == 0) return;
  const uint32_t seq = LoadBe32(t + tcp::kSequence);
  const int32_t delta = SeqAfter(seq, s.seqCorrectionPos) ? s.seqDelta : s.seqDeltaBefore;
  if (delta == 0) return;
  const uint32_t shifted = seq + static_cast<uint32_t>(delta);
  ChecksumAdjustField32(t + tcp::kChecksum, seq, shifted);
  StoreBe32(t + tcp::kSequence, shifted);
}

void NatTranslator::ApplyInboundAckDelta(const NatSession& s, uint8_t* t) {
  if (s.seqDelta == 0 && s.seqDeltaBefore == 0) return;
  const uint32_t ack = LoadBe32(t + tcp::kAcknowledgment);
  // An acknowledgment of bytes past the last rewritten command takes its
  // whole growth back, an older one only what came before it.
  const bool pastCommand = SeqAfter(ack - static_cast<uint32_t>(s.seqDeltaBefore), s.seqCorrectionPos);
  const int32_t delta = pastCommand ? s.seqDelta : s.seqDeltaBefore;
  if (delta == 0) return;
  const uint32_t lowered = ack - static_cast<uint32_t>(delta);
  ChecksumAdjustField32(t + tcp::kChecksum, ack, lowered);
  StoreBe32(t + tcp::kAcknowledgment, lowered);
}

int NatTranslator::OpenSession(Packet& p, SessionTable& table, const SessionLookup& found, uint32_t key2,
                               SessionStart& start, uint32_t now, uint32_t& index, int& line) {
  const PacketInfo& info = p.info;
  if (!BindingAllows(p.record, info.srcIp)) return kDropped;
  const ProtocolKind protocol = table.Protocol();
  // The user groups' service rules decide once, when a TCP or UDP session
  // is created; ICMP is not checked.
  if (access_ && protocol != kProtoIcmp &&
      !access_->AllowsSession(info, protocol == kProtoTcp ? policy::kServiceTcp : policy::kServiceUdp)) {
    return kDropped;
  }
  const SlotAllocation slot = sessions_.AllocateSessionSlot(protocol, -1, now);
  if (slot.index == SLOTS_EXHAUSTED) {
    static constexpr const char* kWords[kSessionProtocols] = {"Tcp", "Udp", "Icmp"};
    // Each table is a call site of its own for the repeat suppression.
    LogAtSite(LogSiteId(__FILE__, __LINE__) + protocol, 2, TranslateText(kStrSessionTableFull), kWords[protocol]);
    if (protocol == kProtoTcp) sessions_.ResetTcpSessions();
    return kDropped;
  }
  if (slot.index < 0) return kDropped;
  index = static_cast<uint32_t>(slot.index);
  line = slot.line;
  if (!table.LinkSessionKey(found.bucket, info.srcIp, key2, index)) {
    table.AbandonSlot(index);
    return kNoKeyNode;
  }
  start.lanIp = info.srcIp;
  start.remoteIp = info.dstIp;
  start.lanAdapter = p.record.Adapter();
  std::memcpy(start.lanMac.data(), p.record.EthSrc(), 6);
  start.ipTotalLength = static_cast<uint32_t>(p.view.totalLength);
  StartSession(table.At(index), start, schedule_);
  if (g_Debug == 1) {
    const int i = static_cast<int>(index);
    if (protocol == kProtoTcp) {
      ZR_LOG(3, "tcp index=%d (%s %d-> %s %d)\n", i, FormatAddress(info.srcIp), info.srcPort, FormatAddress(info.dstIp),
             info.dstPort);
    } else if (protocol == kProtoUdp) {
      ZR_LOG(3, "udp index=%d (%s %d-> %s %d)\n", i, FormatAddress(info.srcIp), info.srcPort, FormatAddress(info.dstIp),
             info.dstPort);
    } else {
      ZR_LOG(3, "icmp index=%d (%s -> %s)\n", i, FormatAddress(info.srcIp), FormatAddress(info.dstIp));
    }
  }
  return kSent;
}

uint8_t NatTranslator::RelayFlag(const PacketInfo& info) const {
  return info.dstPort == kDnsPort && info.dstIp == RelayedDnsAddress() ? 1 : 0;
}

int NatTranslator::OutboundTcp(PacketRecord& record, PacketInfo& info) {
  Packet p{record, info, {}};
  if (!Parse(record, info, kIpProtoTcp, p.view)) return kDropped;
  const uint32_t now = Now();
  SessionTable& table = sessions_.Tcp();
  const SessionLookup found = table.LookupSession(info.srcIp, info.srcPort);
  const bool unfragmented = info.fragmentState == kNotFragmented;
  const uint8_t flags = p.view.hasTransportHeader ? p.view.TcpFlags() : 0;
  uint32_t index = found.index;
  int line = 0;

  if (found.found) {
    line = table.SessionLine(index);
  } else {
    // Only a SYN opens a TCP session.
    if (!unfragmented || (flags & (tcp::kSyn | tcp::kAck)) != tcp::kSyn) return kDropped;
    SessionStart start;
    start.remotePort = info.dstPort;
    start.lanPort = info.srcPort;
    start.expiry = now + kShortTcpMs;
    start.dnsRelay = RelayFlag(info);
    const int opened = OpenSession(p, table, found, info.srcPort, start, now, index, line);
    if (opened != kSent) return opened;
  }

  NatSession& s = table.At(index);
  p.session = &s;
  uint32_t originalSeq = 0;
  if (p.view.hasTransportHeader) {
    originalSeq = LoadBe32(p.view.transport + tcp::kSequence);
    ApplyOutboundSeqDelta(s, p.view.transport);
  }
  // A LAN FTP server opens every data connection from its one data port;
  // the session follows the client port of the latest one.
  if (info.srcPort == driver_.Settings().ftpConnect) s.remotePort = info.dstPort;

  if (unfragmented) {
    const std::span<const uint8_t> payload =
        p.view.hasTransportHeader ? std::span<const uint8_t>(p.view.transport + p.view.transportHeaderLength,
                                                             p.view.transportLength - p.view.transportHeaderLength)
                                  : std::span<const uint8_t>();
    // Only what begins like a request goes to the filter: the segments of
    // an established connection pay two comparisons here and nothing else.
    if (access_ && payload.size() >= kShortestRequest && LooksLikeGet(payload)) {
      // A refused request takes its connection with it: nothing is sent
      // back, and the host's next segment finds no session.
      if (access_->FilterRequest(payload, info) == kUrlReject) {
        table.FreeSession(index);
        return kDropped;
      }
    }
    const int ftp = FtpInspectOutbound(p, index, line, originalSeq, now);
    if (ftp != kSent) return ftp;
  }

  const int result = TranslateAndSend(p, table.TranslatedValue(index), line);

  if (unfragmented && (flags & (tcp::kRst | tcp::kFin))) s.expiry = now + kShortTcpMs;
  // The modular difference is what makes an expired, not yet reclaimed
  // session look far ahead, so that an outbound packet revives it; it is
  // also what keeps this test right when the tick passes 2^32. A session in
  // its last 10 s is never extended by an outbound packet.
  if (s.expiry - now > kShortTcpMs) s.expiry = now + timeouts_.tcp.load(std::memory_order_relaxed);
  if (found.found) MeterOutbound(s, WireLength(p), schedule_);
  return result;
}

int NatTranslator::OutboundUdp(PacketRecord& record, PacketInfo& info) {
  Packet p{record, info, {}};
  if (!Parse(record, info, kIpProtoUdp, p.view)) return kDropped;
  if (info.dstIp == 0xFFFFFFFFu) return kDropped;
  SessionStart start;
  start.remotePort = info.dstPort;
  start.lanPort = info.srcPort;
  start.dnsRelay = RelayFlag(info);
  return OutboundDatagram(p, sessions_.Udp(), info.srcPort, start, timeouts_.udp.load(std::memory_order_relaxed));
}

int NatTranslator::OutboundIcmp(PacketRecord& record, PacketInfo& info) {
  Packet p{record, info, {}};
  if (!Parse(record, info, kIpProtoIcmp, p.view)) return kDropped;
  SessionStart start;
  start.lanIcmpId = info.icmpId;
  // One session per LAN host and remote host, whatever the identifier. The
  // replies go back with the identifier of the host's latest query, so a
  // second ping to the same host within the time-out is answered too (with
  // the first identifier kept, its replies would reach no one).
  return OutboundDatagram(p, sessions_.Icmp(), info.dstIp, start, timeouts_.icmp.load(std::memory_order_relaxed),
                          CarriesIdentifier(info.icmpType));
}

int NatTranslator::OutboundDatagram(Packet& p, SessionTable& table, uint32_t key2, SessionStart& start,
                                    uint32_t timeout, bool followIcmpId) {
  const uint32_t now = Now();
  const SessionLookup found = table.LookupSession(p.info.srcIp, key2);
  uint32_t index = found.index;
  int line = 0;

  if (found.found) {
    line = table.SessionLine(index);
  } else {
    start.expiry = now + timeout;
    const int opened = OpenSession(p, table, found, key2, start, now, index, line);
    if (opened != kSent) return opened;
  }

  NatSession& s = table.At(index);
  if (found.found && followIcmpId) s.lanIcmpId = start.lanIcmpId;
  const int result = TranslateAndSend(p, table.TranslatedValue(index), line);
  // Each outbound packet gives the session its whole time again.
  s.expiry = now + timeout;
  if (found.found) MeterOutbound(s, static_cast<uint32_t>(p.view.totalLength), schedule_);
  return result;
}

void NatTranslator::ClampMss(Packet& p, uint16_t mtu, bool outbound) {
  uint8_t* t = p.view.transport;
  const size_t header = p.view.transportHeaderLength;
  if ((t[tcp::kFlags] & tcp::kSyn) == 0) return;
  // The MSS option is wherever the option list puts it; a list that does
  // not hold one (or does not parse) is left alone, and its end is taken
  // to have announced none.
  uint16_t announced = kDefaultMss;
  for (size_t i = tcp::kMinHeader; i < header;) {
    const uint8_t kind = t[i];
    if (kind == kOptionEnd) break;
    if (kind == kOptionNop) {
      ++i;
      continue;
    }
    if (i + 1 >= header) break;
    const size_t length = t[i + 1];
    if (length < 2 || i + length > header) break;
    if (kind == kOptionMss && length == 4) {
      const uint16_t mss = LoadBe16(t + i + 2);
      const auto limit = static_cast<uint16_t>(mtu - 40);
      announced = mss;
      if (mss > limit) {
        // A value at an odd offset straddles two words of the sum, where
        // it counts with its bytes swapped.
        const bool odd = ((i + 2) & 1) != 0;
        const auto swap = [](uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); };
        ChecksumAdjustField(t + tcp::kChecksum, odd ? swap(mss) : mss, odd ? swap(limit) : limit);
        StoreBe16(t + i + 2, limit);
        announced = limit;
      }
      break;
    }
    i += length;
  }
  if (p.session) (outbound ? p.session->lanMss : p.session->remoteMss) = announced;
}

void NatTranslator::SetSegmentSize(Packet& p, bool outbound, uint16_t mtu) {
  // The aggregate goes to the end that did not send it: outbound to the
  // remote end, inbound to the LAN host.
  const uint16_t mss = p.session ? (outbound ? p.session->remoteMss : p.session->lanMss) : 0;
  const size_t headers = p.view.headerLength + p.view.transportHeaderLength;
  size_t size = mtu > headers ? mtu - headers : 0;
  // The MSS leaves out the options of both headers (RFC 6691). An MTU the
  // headers fill leaves the size to the sender (0).
  if (size != 0 && mss > headers - 40) size = std::min<size_t>(size, mss - (headers - 40));
  p.record.SetSegmentSize(static_cast<uint16_t>(size));
}

uint32_t NatTranslator::WireLength(const Packet& p) const {
  if (!p.view.hasTransportHeader || p.view.ip[ipv4::kProtocol] != kIpProtoTcp || p.record.SegmentSize() == 0)
    return static_cast<uint32_t>(p.view.totalLength);
  const TcpShape shape{p.view.headerLength, p.view.transportHeaderLength, p.view.totalLength};
  return static_cast<uint32_t>(SegmentedLength(shape, p.record.SegmentSize()));
}

int NatTranslator::TranslateAndSend(Packet& p, uint16_t value, int line) {
  uint8_t* ip = p.view.ip;
  uint8_t* t = p.view.transport;
  const uint8_t protocol = ip[ipv4::kProtocol];
  const uint32_t oldSource = p.view.Source();
  const uint32_t newSource = LineAddress(line);
  ChecksumAdjustField32(ip + ipv4::kChecksum, oldSource, newSource);
  StoreBe32(ip + ipv4::kSource, newSource);
  const uint16_t mtu = PathMtu(line);

  switch (protocol) {
    case kIpProtoUdp:
      if (p.view.hasTransportHeader) {
        uint8_t* sum = t + udp::kChecksum;
        // A datagram sent without a checksum keeps none.
        const bool checked = LoadBe16(sum) != 0;
        if (checked) ChecksumAdjustField32(sum, oldSource, newSource);
        if (value != 0) {
          if (checked) ChecksumAdjustField(sum, LoadBe16(t + udp::kSourcePort), value);
          StoreBe16(t + udp::kSourcePort, value);
        }
      }
      break;
    case kIpProtoTcp:
      if (p.info.fragmentState != kNotFragmented) {
        ZR_LOG(3, "TCP fragment!\n");
        return kDropped;
      }
      ChecksumAdjustField32(t + tcp::kChecksum, oldSource, newSource);
      if (value != 0) {
        ChecksumAdjustField(t + tcp::kChecksum, LoadBe16(t + tcp::kSourcePort), value);
        StoreBe16(t + tcp::kSourcePort, value);
      }
      ClampMss(p, mtu, true);
      SetSegmentSize(p, true, LineSendMtu(line));
      break;
    case kIpProtoIcmp:
      if (p.view.hasTransportHeader && value != 0) {
        ChecksumAdjustField(t + icmp::kChecksum, LoadBe16(t + icmp::kIdentifier), value);
        StoreBe16(t + icmp::kIdentifier, value);
      }
      break;
    default:
      return kDropped;
  }

  const LineBindings& b = driver_.Bindings();
  const bool query = protocol != kIpProtoIcmp && p.info.dstPort == kDnsPort && p.info.dstIp == RelayedDnsAddress();
  if (query) {
    const uint32_t first = ntohl(b.lineDns1[line]);
    // A line that knows no DNS server has nowhere to send the query to.
    if (first == 0) {
      ++counters_.noDnsServer;
      return kDropped;
    }
    RedirectQuery(p, first);
    if (g_Debug == 2) ZR_LOG(3, protocol == kIpProtoUdp ? "first DNS udp - %s\n" : "first DNS tcp - %s\n", FormatAddress(first));
  }

  if (protocol != kIpProtoTcp && p.view.totalLength > mtu) return SendSplit(p, line, mtu);

  const bool sent = driver_.SendToLine(p.record, line);
  if (query && (protocol == kIpProtoTcp || p.info.fragmentState == kNotFragmented)) {
    const uint32_t second = ntohl(b.lineDns2[line]);
    if (second != 0) {
      // Both servers get every query; the host takes whichever answers first.
      RedirectQuery(p, second);
      if (g_Debug == 2) ZR_LOG(3, protocol == kIpProtoUdp ? "second DNS udp - %s\n" : "second DNS tcp - %s\n", FormatAddress(second));
      driver_.SendToLine(p.record, line);
    }
  }
  return sent ? kSent : kDropped;
}

int NatTranslator::SendSplit(Packet& p, int line, uint16_t mtu) {
  uint8_t* ip = p.view.ip;
  const size_t header = p.view.headerLength;
  if (mtu < header + 8) {
    ++counters_.oversizeDropped;
    return kDropped;
  }
  const size_t pieceData = ((mtu - header) / 8) * 8;
  const size_t data = p.view.totalLength - header;
  const uint16_t field = LoadBe16(ip + ipv4::kFragment);
  const size_t offset = static_cast<size_t>(field & ipv4::kOffsetMask) * 8;
  const bool moreFollow = (field & ipv4::kMoreFragments) != 0;

  // The header of the later pieces, taken before the first piece's own
  // length and flags are written.
  uint8_t* piece = pieceBuffer_.data();
  std::memcpy(piece, p.record.Data(), kRecordIp + header);
  uint8_t* pieceIp = piece + kRecordIp;
  BlankUncopiedOptions(pieceIp, header);

  // The packet in its slot becomes the first piece.
  const auto firstTotal = static_cast<uint16_t>(header + pieceData);
  const auto firstField = static_cast<uint16_t>(field | ipv4::kMoreFragments);
  ChecksumAdjustField(ip + ipv4::kChecksum, LoadBe16(ip + ipv4::kTotalLength), firstTotal);
  ChecksumAdjustField(ip + ipv4::kChecksum, field, firstField);
  StoreBe16(ip + ipv4::kFragment, firstField);
  p.view.SetTotalLength(firstTotal);
  p.record.SetFrameLength(firstTotal + kEthHeaderSize);
  bool sent = driver_.SendToLine(p.record, line);
  ++counters_.fragmentsSent;

  // The rest goes out in pieces of the same size, as many as it takes, so
  // that no piece leaves larger than the line carries.
  PacketRecord pieceRecord(piece, pieceBuffer_.size());
  for (size_t done = pieceData; done < data;) {
    const size_t n = std::min(pieceData, data - done);
    const bool last = done + n == data;
    std::memcpy(pieceIp + header, ip + header + done, n);
    uint16_t pieceField = static_cast<uint16_t>((field & ~(ipv4::kMoreFragments | ipv4::kOffsetMask)) |
                                                ((offset + done) / 8));
    if (!last || moreFollow) pieceField |= ipv4::kMoreFragments;
    StoreBe16(pieceIp + ipv4::kTotalLength, static_cast<uint16_t>(header + n));
    StoreBe16(pieceIp + ipv4::kFragment, pieceField);
    StoreBe16(pieceIp + ipv4::kChecksum, 0);
    StoreBe16(pieceIp + ipv4::kChecksum, InternetChecksum(pieceIp, header));
    pieceRecord.SetFrameLength(static_cast<uint32_t>(header + n + kEthHeaderSize));
    sent = driver_.SendToLine(pieceRecord, line) && sent;
    ++counters_.fragmentsSent;
    done += n;
  }
  return sent ? kSent : kDropped;
}

void NatTranslator::RedirectQuery(Packet& p, uint32_t server) {
  uint8_t* ip = p.view.ip;
  const uint32_t old = p.view.Destination();
  ChecksumAdjustField32(ip + ipv4::kChecksum, old, server);
  if (p.view.hasTransportHeader) {
    const bool isTcp = ip[ipv4::kProtocol] == kIpProtoTcp;
    uint8_t* sum = p.view.transport + (isTcp ? tcp::kChecksum : udp::kChecksum);
    if (isTcp || LoadBe16(sum) != 0) ChecksumAdjustField32(sum, old, server);
  }
  StoreBe32(ip + ipv4::kDestination, server);
}

}  // namespace zr::nat
