// Inbound translation: replies to sessions and packets to mapped ports
// become LAN packets; replies of mapped servers go back out.
#include <arpa/inet.h>

#include <cstring>

#include "base/Bytes.h"
#include "console/AccessFiles.h"
#include "console/ConsoleFiles.h"
#include "nat/core/NatService.h"
#include "nat/core/NatStrings.h"
#include "nat/translate/Checksum.h"
#include "nat/translate/NatTranslator.h"
#include "nat/translate/TranslateStrings.h"
#include "platform/clock/Clock.h"
#include "platform/notify/Notify.h"
#include "platform/registry/FileIo.h"
#include "runtime/Logging.h"

namespace zr::nat {

namespace {
constexpr uint16_t kDnsPort = 53;
// 64 MiB caps on what ReadFileLimited reads of the rule file and of the user file.
constexpr size_t kRuleFileLimit = 64u << 20;
constexpr size_t kUserFileLimit = 64u << 20;

// True when value lies in [kTranslatedBase, kTranslatedBase + perLine), the range of one line's
// translated ports or identifiers; the subtraction runs only after the first test has passed, so
// it cannot wrap.
bool InRange(uint16_t value, uint32_t perLine) {
  return value >= kTranslatedBase && static_cast<uint32_t>(value - kTranslatedBase) < perLine;
}
}  // namespace

// Touches only the Ethernet addresses and the adapter of the frame; the IP packet is left to
// RewriteDestination.
void NatTranslator::AddressToLan(PacketRecord& record, const MacAddress& destination, const MacAddress& source,
                                 uint32_t adapter) {
  std::memcpy(record.EthDst(), destination.data(), 6);
  std::memcpy(record.EthSrc(), source.data(), 6);
  record.SetAdapter(adapter);
}

// Every checksum change is incremental and uses the destination read here, so the new address is
// stored only at the end, after the IP checksum, the pseudo-header part of the transport checksum
// and the relay test have all used the old one.
void NatTranslator::RewriteDestination(Packet& p, uint32_t address, uint16_t value, bool relay, int line) {
  uint8_t* ip = p.view.ip;
  uint8_t* t = p.view.transport;
  const uint32_t oldDestination = p.view.Destination();
  ChecksumAdjustField32(ip + ipv4::kChecksum, oldDestination, address);

  if (p.view.hasTransportHeader) {
    const uint8_t protocol = ip[ipv4::kProtocol];
    if (protocol == kIpProtoIcmp) {
      // A value of 0 leaves the identifier or port as it is (the DNAT and session paths both pass
      // a real value).
      if (value != 0) {
        ChecksumAdjustField(t + icmp::kChecksum, LoadBe16(t + icmp::kIdentifier), value);
        StoreBe16(t + icmp::kIdentifier, value);
      }
    } else {
      const bool isTcp = protocol == kIpProtoTcp;
      uint8_t* sum = t + (isTcp ? tcp::kChecksum : udp::kChecksum);
      // TCP always has a checksum; a UDP datagram sent without one keeps none.
      const auto checked = [&] { return isTcp || LoadBe16(sum) != 0; };
      if (value != 0) {
        // The checksum is adjusted from the port still in the header, so this must come before the
        // store.
        if (checked()) ChecksumAdjustField(sum, LoadBe16(t + 2), value);
        StoreBe16(t + 2, value);
      }
      // The answer of a relayed query looks as if the gateway gave it.
      if (relay && LoadBe16(t) == kDnsPort && oldDestination == LineAddress(line)) {
        const uint32_t oldSource = p.view.Source();
        const uint32_t gateway = RelayedDnsAddress();
        ChecksumAdjustField32(ip + ipv4::kChecksum, oldSource, gateway);
        if (checked()) ChecksumAdjustField32(sum, oldSource, gateway);
        StoreBe32(ip + ipv4::kSource, gateway);
      }
      // The destination address is part of the pseudo header, so the TCP or UDP checksum follows
      // it as well as the IP checksum.
      if (checked()) ChecksumAdjustField32(sum, oldDestination, address);
      if (isTcp) {
        // Towards the LAN, the SYN's MSS is clamped to the line's path MTU, and any aggregate is
        // sized for the LAN's send MTU.
        ClampMss(p, PathMtu(line), false);
        SetSegmentSize(p, false, LanSendMtu());
      }
    }
  }
  StoreBe32(ip + ipv4::kDestination, address);
}

// Null when the destination belongs to no line or the translated value names no slot on it; line
// is set in either case.
NatSession* NatTranslator::SessionAt(SessionTable& table, uint32_t destination, uint16_t value, int& line) {
  line = LineOfAddress(destination);
  uint32_t index = 0;
  if (line < 0 || !table.SessionIndexFor(line, value, index)) return nullptr;
  return &table.At(index);
}

// The session is set first so that ClampMss and SetSegmentSize inside RewriteDestination can use
// it.
void NatTranslator::DeliverToHost(Packet& p, NatSession& s, uint16_t value, bool relay, int line) {
  p.session = &s;
  AddressToLan(p.record, s.lanMac, driver_.Bindings().lanMac, s.lanAdapter);
  RewriteDestination(p, s.lanIp, value, relay, line);
  driver_.SendToLan(p.record);
}

int NatTranslator::InboundTcp(PacketRecord& record, PacketInfo& info) {
  Packet p{record, info, {}};
  if (!Parse(record, info, kIpProtoTcp, p.view)) return kDropped;
  const uint32_t now = Now();
  const uint8_t flags = p.view.hasTransportHeader ? p.view.TcpFlags() : 0;
  // A SYN without ACK is an attempt to open a connection from outside and is logged even when it
  // is dropped below.
  if ((flags & (tcp::kSyn | tcp::kAck)) == tcp::kSyn) {
    ZR_LOG(1, TranslateText(kStrInboundToLocalPort), FormatAddress(info.srcIp), info.dstPort);
  }
  SessionTable& table = sessions_.Tcp();
  if (!InRange(info.dstPort, table.PerLine())) {
    ZR_LOG(1, TranslateText(kStrInboundToLocalPort), FormatAddress(info.srcIp), info.dstPort);
    return kDropped;
  }
  int line = -1;
  NatSession* session = SessionAt(table, info.dstIp, info.dstPort, line);
  // The remote port must be the session's; the remote address is not asked.
  if (!session || session->state != SESSION_IN_USE || session->remotePort != info.srcPort) return kDropped;
  NatSession& s = *session;

  // Acknowledgment numbers are shifted back by any length change that FTP PORT rewriting made on
  // this control connection, before the packet goes to the host.
  if (p.view.hasTransportHeader) ApplyInboundAckDelta(s, p.view.transport);
  DeliverToHost(p, s, s.lanPort, s.dnsRelay != 0, line);

  const uint32_t tcpTime = timeouts_.tcp.load(std::memory_order_relaxed);
  // Only an unfragmented packet sets the expiry outright: a short one after RST or FIN, else the
  // full TCP timeout.
  if (info.fragmentState == kNotFragmented) {
    s.expiry = now + ((flags & (tcp::kRst | tcp::kFin)) ? kShortTcpMs : tcpTime);
  }
  // An expiry already beyond the short window is renewed to the full timeout. One set within it,
  // after RST or FIN, is left short, so a fragment renews a live session but not a closing one.
  if (TickBefore(now + kShortTcpMs, s.expiry)) s.expiry = now + tcpTime;
  // WireLength counts an aggregate as the segments it stands for, so metering matches the bytes on
  // the wire.
  MeterInbound(s, WireLength(p), schedule_);
  return kSent;
}

int NatTranslator::InboundUdp(PacketRecord& record, PacketInfo& info) {
  Packet p{record, info, {}};
  if (!Parse(record, info, kIpProtoUdp, p.view)) return kDropped;
  const uint32_t now = Now();
  SessionTable& table = sessions_.Udp();
  if (!InRange(info.dstPort, table.PerLine())) {
    ZR_LOG(1, TranslateText(kStrLawlessIp), FormatAddress(info.srcIp));
    return kDropped;
  }
  int line = -1;
  NatSession* session = SessionAt(table, info.dstIp, info.dstPort, line);
  // Any sender reaches the LAN host through an open UDP session.
  if (!session || session->state != SESSION_IN_USE) return kDropped;
  NatSession& s = *session;

  DeliverToHost(p, s, s.lanPort, s.dnsRelay != 0, line);
  s.expiry = now + timeouts_.udp.load(std::memory_order_relaxed);
  MeterInbound(s, static_cast<uint32_t>(p.view.totalLength), schedule_);
  return kSent;
}

int NatTranslator::InboundIcmp(PacketRecord& record, PacketInfo& info) {
  Packet p{record, info, {}};
  if (!Parse(record, info, kIpProtoIcmp, p.view)) return kDropped;
  const uint32_t now = Now();
  SessionTable& table = sessions_.Icmp();
  // Error messages are not told apart: their bytes 4-5 are no identifier
  // of ours, and they end here.
  if (!InRange(info.icmpId, table.PerLine())) {
    ZR_LOG(1, TranslateText(kStrLawlessIp), FormatAddress(info.srcIp));
    return kDropped;
  }
  int line = -1;
  NatSession* session = SessionAt(table, info.dstIp, info.icmpId, line);
  if (!session) return kDropped;
  NatSession& s = *session;
  if (s.state != SESSION_IN_USE) {
    ZR_LOG(1, TranslateText(kStrLawlessIp), FormatAddress(info.srcIp));
    return kDropped;
  }
  DeliverToHost(p, s, s.lanIcmpId, false, line);
  s.expiry = now + timeouts_.icmp.load(std::memory_order_relaxed);
  MeterInbound(s, static_cast<uint32_t>(p.view.totalLength), schedule_);
  return kSent;
}

int NatTranslator::DnatInboundTcp(PacketRecord& record, PacketInfo& info) { return DnatInbound(record, info, true); }
int NatTranslator::DnatInboundUdp(PacketRecord& record, PacketInfo& info) { return DnatInbound(record, info, false); }
int NatTranslator::DnatReplyTcp(PacketRecord& record, PacketInfo& info) { return DnatReply(record, info, true); }
int NatTranslator::DnatReplyUdp(PacketRecord& record, PacketInfo& info) { return DnatReply(record, info, false); }

// The line is the one that owns the destination, and the rule is found by (external port, line),
// so the same port may map differently on each line.
int NatTranslator::DnatInbound(PacketRecord& record, PacketInfo& info, bool isTcp) {
  Packet p{record, info, {}};
  if (!Parse(record, info, isTcp ? kIpProtoTcp : kIpProtoUdp, p.view)) return kDropped;
  const int line = LineOfAddress(info.dstIp);
  if (line < 0) return kDropped;
  const auto& byExternal = isTcp ? maps_.dnatTcpByExternal : maps_.dnatUdpByExternal;
  const auto it = byExternal.find(PortMapTable::PortKey(info.dstPort, static_cast<uint32_t>(line)));
  if (it == byExternal.end()) {
    ZR_LOG(1, TranslateText(kStrNoPortMapping), FormatAddress(info.srcIp), isTcp ? "Tcp" : "UDP", info.dstPort);
    return kDropped;
  }
  const DnatTarget& target = it->second;
  const std::optional<MacAddress> mac = servers_.Lookup(target.serverIp);
  if (!mac) {
    ZR_LOG(1, TranslateText(kStrServerMacUnknown), FormatAddress(target.serverIp));
    return kDropped;
  }
  // A TCP client retransmits until the server has been probed; the zero
  // address is used as it stands.
  if (!isTcp && *mac == MacAddress{}) {
    ZR_LOG(1, TranslateText(kStrServerMacUnknown), FormatAddress(target.serverIp));
    return kDropped;
  }
  AddressToLan(record, *mac, target.lanAdapterMac, target.lanAdapter);
  // The LAN port is the external port minus the rule's delta, modulo 2^16: port 8080 with delta
  // 8000 reaches the server on 80.
  RewriteDestination(p, target.serverIp, static_cast<uint16_t>(info.dstPort - target.portDelta), false, line);
  driver_.SendToLan(record);
  return kSent;
}

int NatTranslator::DnatReply(PacketRecord& record, PacketInfo& info, bool isTcp) {
  Packet p{record, info, {}};
  if (!Parse(record, info, isTcp ? kIpProtoTcp : kIpProtoUdp, p.view)) return kDropped;
  const auto& byServer = isTcp ? maps_.dnatTcpByServer : maps_.dnatUdpByServer;
  // The server's address and port give the line whose rule applies, and the reply leaves through
  // that line.
  const auto server = byServer.find(PortMapTable::ServerKey(info.srcIp, info.srcPort));
  // A rule whose device is no line maps to no line.
  if (server == byServer.end() || server->second >= static_cast<uint32_t>(kMaxLines)) return kDropped;
  const uint32_t line = server->second;
  const auto& byInternal = isTcp ? maps_.dnatTcpByInternal : maps_.dnatUdpByInternal;
  const auto target = byInternal.find(PortMapTable::PortKey(info.srcPort, line));
  if (target == byInternal.end()) return kDropped;
  // The reverse of DnatInbound: source port 80 with delta 8000 leaves as 8080.
  return TranslateAndSend(p, static_cast<uint16_t>(info.srcPort + target->second.portDelta), static_cast<int>(line));
}

// The maps and the server table are cleared first, so any failure below leaves no rules loaded.
void NatTranslator::LoadDnatRules(DriverRuleArrays& rules) {
  maps_.Clear();
  servers_.Clear();
  const std::string& dir = driver_.ConsoleDir();
  Result<std::string> bytes = dir.empty() ? Result<std::string>(MakeError(ENOENT, "no console directory"))
                                          : ReadFileLimited(dir + std::string(console::kNaptRuleFileName), kRuleFileLimit);
  if (!bytes) {
    ZR_LOG(1, "Can't open naptrulefile.rul.Reconfig your dmz.");
    return;
  }
  // A file shorter than the header loads nothing, with no log or notice.
  if (bytes->size() < console::napt::kHeaderSize) return;
  // A wrong magic, unlike a short file, is logged and shown to the user.
  if (std::string_view(bytes->data(), console::kNaptMagic.size()) != console::kNaptMagic) {
    LogNatString(kStrDnatRuleFile);
    Notify(kNatServiceNames.serviceName, NatStrings().Load(kStrDnatRuleFile), kIconStop);
    return;
  }
  // A count that disagrees with the length loads nothing and says nothing.
  auto file = console::ParseNaptRuleFile(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!file) return;

  const LineBindings& b = driver_.Bindings();
  PortMapContext context;
  context.lanAdapter = b.lanAdapter;
  context.lanMac = b.lanMac;
  context.lanNetwork = b.lanBoundIp & b.lanBoundMask;
  context.lanMask = b.lanBoundMask;
  // Lines without a bound adapter are skipped, and an empty device name never matches; -1 for a
  // name no line carries.
  context.lineOfDevice = [this](const std::string& name) {
    for (int line = 0; line < kMaxLines; ++line) {
      if (driver_.Bindings().lineAdapter[line].load(std::memory_order_relaxed) == kNoAdapter) continue;
      const std::string& device = driver_.WanDeviceName(line);
      if (!device.empty() && device == name) return line;
    }
    return -1;
  };
  BuildPortMaps(*file, context, maps_, rules, servers_);
  // Remembered server addresses are merged only after BuildPortMaps has filled the server table.
  policy::ReadIpMacTable(servers_, dir);
}

void ResolveDnatServerMacs(policy::DnatServerTable& servers, ServerMacProbe& probe) {
  if (!probe.Available()) {
    ZR_LOG(1, "arpprobe.dll not found.");
    return;
  }
  // Each listed server is probed in turn. One that does not answer keeps whatever the table held
  // for it, with a level-3 log.
  for (const policy::ServerMacEntry& entry : servers.List()) {
    const std::optional<MacAddress> mac = probe.Probe(entry.address);
    if (mac) {
      servers.SetResolved(entry.address, *mac);
    } else {
      ZR_LOG(3, TranslateText(kStrServerMacUnknown), FormatAddress(entry.address));
    }
  }
}

// Any failure (no directory, no file, a file that does not parse) gives 1.
uint8_t ReadDnsRule(const std::string& consoleDir) {
  if (consoleDir.empty()) return 1;
  auto bytes = ReadFileLimited(consoleDir + std::string(console::kUserDefineFileName), kUserFileLimit);
  if (!bytes) return 1;
  auto file = console::ParseUserDefineFile(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  return file ? file->dnsRule : 1;
}

}  // namespace zr::nat
