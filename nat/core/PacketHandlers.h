// The translation side as the packet handle thread sees it: what to do when
// the thread starts and ends, the handler of each (direction, kind,
// protocol) cell of the dispatch table, and the work between packets.
// Handlers return 0 when the packet was handled (sent or deliberately
// dropped) and a small nonzero code why it was dropped otherwise; dispatch
// ignores the value except for counting.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "nat/core/PacketInfo.h"
#include "nat/core/PacketRecord.h"

namespace zr::nat {

// One entry of the capture rule arrays (36 bytes on the way to the capture;
// the port mappings' PortMapRule and the default entries of the lines share
// the layout): the direction code to report, two address/mask/flag triples
// and two port ranges. Addresses and masks are numeric (a.b.c.d is
// a<<24|b<<16|c<<8|d).
struct CaptureRule {
  uint32_t code = 0;
  uint32_t address1 = 0, mask1 = 0;
  uint8_t flag1 = 0;
  uint32_t address2 = 0, mask2 = 0;
  uint8_t flag2 = 0;
  uint16_t range1First = 0, range1Last = 0;
  uint16_t range2First = 0, range2Last = 0;
  bool operator==(const CaptureRule&) const = default;
};

// The four rule arrays of a run, as the port-mapping rules leave them:
// 0 TCP from the servers (LAN side), 1 TCP to the external ports (line
// side), 2 UDP from the servers (LAN side), 3 UDP to the external ports
// (line side). The packet path appends the lines' default entries and
// passes the tables down. dnsRule (from "FwUserDefine.Dat", 1 when the file
// is missing) asks for the DNS relay entry of every line in array 2.
struct DriverRuleArrays {
  static constexpr int kTcpFromServers = 0, kTcpToExternal = 1, kUdpFromServers = 2, kUdpToExternal = 3;
  std::array<std::vector<CaptureRule>, 4> arrays;
  uint8_t dnsRule = 1;
};

// What line selection reads of the session tables (on the handle thread,
// from inside the session allocation): kind is a LineKind (1 TCP, 2 UDP,
// 3 ICMP), line 0..3.
class SessionOccupancy {
 public:
  virtual ~SessionOccupancy() = default;
  // In-use sessions counted in the line's range.
  virtual int32_t LineSessionCount(int kind, int line) const = 0;
  // The line's range holds a free slot (scanned from just after the line's
  // allocation cursor, as the allocation itself would).
  virtual bool LineHasFreeSession(int kind, int line) const = 0;
};

class PacketHandlers {
 public:
  virtual ~PacketHandlers() = default;

  // Thread start: session tables, IP-MAC binding, access policy, the
  // port-mapping rules, which it puts into `rules` (emptied first). False
  // ends the thread at once.
  virtual bool BeginRun(DriverRuleArrays& rules) = 0;
  // Thread end: release what BeginRun built.
  virtual void EndRun() = 0;
  // While the thread runs, a line changed its address or its interface:
  // the port-mapping rules built anew against the lines as they are now,
  // into `rules` (emptied first), as BeginRun puts them. The sessions and
  // everything else of the run stay.
  virtual void ReloadRules(DriverRuleArrays& rules) = 0;

  // From the LAN side, kind 7.
  virtual int OutboundIcmp(PacketRecord& record, PacketInfo& info) = 0;
  virtual int OutboundTcp(PacketRecord& record, PacketInfo& info) = 0;
  virtual int OutboundUdp(PacketRecord& record, PacketInfo& info) = 0;
  // From the LAN side, kind 8: replies of port-mapped servers.
  virtual int DnatReplyTcp(PacketRecord& record, PacketInfo& info) = 0;
  virtual int DnatReplyUdp(PacketRecord& record, PacketInfo& info) = 0;
  // From a WAN line, kind 7.
  virtual int InboundIcmp(PacketRecord& record, PacketInfo& info) = 0;
  virtual int InboundTcp(PacketRecord& record, PacketInfo& info) = 0;
  virtual int InboundUdp(PacketRecord& record, PacketInfo& info) = 0;
  // From a WAN line, kind 8: to the mapped ports.
  virtual int DnatInboundTcp(PacketRecord& record, PacketInfo& info) = 0;
  virtual int DnatInboundUdp(PacketRecord& record, PacketInfo& info) = 0;

  // No packet was waiting: one step of the idle expiry.
  virtual void SweepIdle(uint32_t nowTick) = 0;
  // A line went down: free its sessions.
  virtual void FlushLineSessions(int line) = 0;

  // The session counts line selection needs (policies 2 and 3); null when
  // the handlers keep no sessions.
  virtual const SessionOccupancy* Occupancy() const { return nullptr; }
};

}  // namespace zr::nat
