// The translation engine: the handlers the packet handle thread calls for
// every classified packet (outbound, inbound, port mapping), with FTP PORT
// rewriting and the DNS relay hooked into their paths, and the work between
// packets (idle expiry, line flush).
//
// Everything here runs on the packet handle thread, which owns the session
// tables and the port-mapping maps. Packets are rewritten in their slot;
// only a packet split for a line's MTU uses a second buffer, allocated once.
//
// Handler results: 0 translated and sent, 2 dropped (policy, no line, table
// full, not a session-opening packet, malformed, the send refused), 6 no key
// node for a new session.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nat/core/DriverLink.h"
#include "nat/core/NatSettings.h"
#include "nat/core/PacketHandlers.h"
#include "nat/translate/PacketView.h"
#include "nat/translate/PortMap.h"
#include "nat/translate/SessionTables.h"
#include "policy/IpMacBinding.h"

namespace zr {
class Clock;
}

namespace zr::nat {

enum TranslateResult : int {
  kSent = 0,
  kDropped = 2,
  kNoKeyNode = 6,
};

// How the main loop learns a LAN server's Ethernet address (an ARP request
// on the LAN in the program, a table in tests).
class ServerMacProbe {
 public:
  virtual ~ServerMacProbe() = default;
  // False when probing cannot work at all (no packet socket).
  virtual bool Available() = 0;
  // The Ethernet address that answers for the numeric address.
  virtual std::optional<MacAddress> Probe(uint32_t address) = 0;
};

// Probes every server of the list again and stores what answers; a server
// that moved to another adapter is picked up on the next pass. Runs on the
// main loop thread while the handlers forward.
void ResolveDnatServerMacs(policy::DnatServerTable& servers, ServerMacProbe& probe);

// Counts of what the handlers dropped for reasons of their own.
struct TranslateCounters {
  uint64_t malformed = 0;       // lengths that lie, wrong version or protocol
  uint64_t fragmentsSent = 0;   // pieces sent for packets over the line's MTU
  uint64_t oversizeDropped = 0; // a line whose MTU leaves no room for data
  uint64_t noDnsServer = 0;     // relayed queries on a line without a DNS server
};

class AccessControl;

class NatTranslator final : public PacketHandlers {
 public:
  NatTranslator(DriverLink& driver, Clock& clock, policy::IpMacBinding& binding, policy::DnatServerTable& servers,
                SessionTimeouts& timeouts = ProcessSessionTimeouts(),
                ScheduleClock& schedule = ProcessScheduleClock());

  bool BeginRun(DriverRuleArrays& rules) override;
  void EndRun() override;
  void ReloadRules(DriverRuleArrays& rules) override;

  int OutboundIcmp(PacketRecord& record, PacketInfo& info) override;
  int OutboundTcp(PacketRecord& record, PacketInfo& info) override;
  int OutboundUdp(PacketRecord& record, PacketInfo& info) override;
  int DnatReplyTcp(PacketRecord& record, PacketInfo& info) override;
  int DnatReplyUdp(PacketRecord& record, PacketInfo& info) override;
  int InboundIcmp(PacketRecord& record, PacketInfo& info) override;
  int InboundTcp(PacketRecord& record, PacketInfo& info) override;
  int InboundUdp(PacketRecord& record, PacketInfo& info) override;
  int DnatInboundTcp(PacketRecord& record, PacketInfo& info) override;
  int DnatInboundUdp(PacketRecord& record, PacketInfo& info) override;

  void SweepIdle(uint32_t nowTick) override { sessions_.SweepIdle(nowTick); }
  void FlushLineSessions(int line) override { sessions_.FlushLineSessions(line); }
  const SessionOccupancy* Occupancy() const override { return &sessions_; }

  // Reads "NaptRuleFile.rul" into the maps and the rule arrays (their
  // contents are added to), the servers into the server table, then merges
  // the remembered server addresses.
  void LoadDnatRules(DriverRuleArrays& rules);
  // Rebuilds the IP-MAC binding (message 127 when the file fails).
  bool ReloadIpMacBinding();
  // The user groups' access rules and URL filter; without them (null, as
  // by default) every session may be created and no request is judged.
  // Set before the packet threads start.
  void SetAccessControl(AccessControl* access) { access_ = access; }

  // The line whose addresses include this numeric address, -1 when none.
  // By default a bound line's own address; the packet path may give the
  // lines' whole address sets.
  int LineOfAddress(uint32_t address) const;
  void SetLineOfAddress(std::function<int(uint32_t)> lookup) { lineOfAddress_ = std::move(lookup); }

  SessionTables& Sessions() { return sessions_; }
  const SessionTables& Sessions() const { return sessions_; }
  const PortMapTable& PortMaps() const { return maps_; }
  const TranslateCounters& Counters() const { return counters_; }

 private:
  struct Packet {
    PacketRecord& record;
    PacketInfo& info;
    PacketView view;
    // The TCP session the packet belongs to, where the handler knows it:
    // its SYNs leave their MSS there, its aggregates are cut by it.
    NatSession* session = nullptr;
  };

  // A session for a packet that may open one: the IP-MAC binding, a slot on
  // the line SelectLine gives, the key (LAN address and key2). kSent with
  // `start` (whose protocol fields the caller filled) in the new session,
  // else why not.
  int OpenSession(Packet& p, SessionTable& table, const SessionLookup& found, uint32_t key2, SessionStart& start,
                  uint32_t now, uint32_t& index, int& line);
  // UDP and ICMP from the LAN: the session of (LAN address, key2), opened
  // with `start` when there is none, then the translation; every packet
  // sets the session's expiry to now + timeout.
  // followIcmpId: an existing session takes start.lanIcmpId (the replies
  // go back with the identifier of the host's latest query).
  int OutboundDatagram(Packet& p, SessionTable& table, uint32_t key2, SessionStart& start, uint32_t timeout,
                       bool followIcmpId = false);
  // 1 for a query to the relayed DNS address.
  uint8_t RelayFlag(const PacketInfo& info) const;
  // Source rewrite to the line (port or identifier when value is not 0),
  // MSS clamp, DNS relay, splitting, and the send.
  int TranslateAndSend(Packet& p, uint16_t value, int line);
  // Destination rewrite to the LAN side (port or identifier when value is
  // not 0), with the reply half of the DNS relay.
  void RewriteDestination(Packet& p, uint32_t address, uint16_t value, bool relay, int line);
  int SendSplit(Packet& p, int line, uint16_t mtu);
  // The query half of the DNS relay: the destination becomes server.
  void RedirectQuery(Packet& p, uint32_t server);
  // Lowers the MSS of a SYN to what the MTU carries, and notes the MSS the
  // SYN leaves with in the session (outbound: the LAN host's).
  void ClampMss(Packet& p, uint16_t mtu, bool outbound);
  // The segment size of the packet's aggregate towards the LAN host or the
  // remote end: the outgoing MTU's room, and the MSS that end announced.
  void SetSegmentSize(Packet& p, bool outbound, uint16_t mtu);
  // The IP bytes the packet makes on the wire: an aggregate counts as the
  // segments it stands for, each with its own headers.
  uint32_t WireLength(const Packet& p) const;
  // FTP: PORT commands to FtpListen. originalSeq is the segment's sequence
  // number as the LAN host sent it.
  int FtpInspectOutbound(Packet& p, uint32_t controlIndex, int controlLine, uint32_t originalSeq, uint32_t now);
  void ApplyOutboundSeqDelta(const NatSession& session, uint8_t* tcpHeader);
  void ApplyInboundAckDelta(const NatSession& session, uint8_t* tcpHeader);

  // The session a packet on a line is for: the line that owns its
  // destination and the slot its translated value names (null: none).
  NatSession* SessionAt(SessionTable& table, uint32_t destination, uint16_t value, int& line);
  // Back to the session's LAN host through the LAN adapter.
  void DeliverToHost(Packet& p, NatSession& s, uint16_t value, bool relay, int line);
  int DnatInbound(PacketRecord& record, PacketInfo& info, bool tcp);
  int DnatReply(PacketRecord& record, PacketInfo& info, bool tcp);
  // Ethernet addresses and adapter of a frame bound for the LAN.
  void AddressToLan(PacketRecord& record, const MacAddress& destination, const MacAddress& source, uint32_t adapter);

  bool Parse(PacketRecord& record, PacketInfo& info, uint8_t protocol, PacketView& view);
  bool BindingAllows(const PacketRecord& record, uint32_t source) const;
  uint32_t LineAddress(int line) const;
  uint32_t RelayedDnsAddress() const { return driver_.LanIp(); }
  uint16_t PathMtu(int line) const;
  // The MTU a frame meets on the line's (the LAN's) interface, as the
  // driver link sends it.
  uint16_t LineSendMtu(int line) const;
  uint16_t LanSendMtu() const;
  uint32_t Now() const;

  DriverLink& driver_;
  Clock& clock_;
  policy::IpMacBinding& binding_;
  policy::DnatServerTable& servers_;
  AccessControl* access_ = nullptr;
  SessionTimeouts& timeouts_;
  ScheduleClock& schedule_;
  SessionTables sessions_;
  PortMapTable maps_;
  std::function<int(uint32_t)> lineOfAddress_;
  // Later pieces of a packet split for the MTU (one at a time: the send
  // takes its copy before it returns).
  std::vector<uint8_t> pieceBuffer_;
  TranslateCounters counters_;
};

// The dnsRule byte of "FwUserDefine.Dat" in the console directory: whether
// the capture is to include the DNS relay rule. 1 when the file is missing
// or does not parse, as the console itself defaults.
uint8_t ReadDnsRule(const std::string& consoleDir);

}  // namespace zr::nat
