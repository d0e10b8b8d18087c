// The shaping of the WAN lines as the Linux packet library keeps it: what
// each QoS call does to the kernel's traffic control (QosShaping.h says
// what the values mean, platform/tc/TrafficControl.h what stands in the
// kernel).
//
// - SetQOSProrate shapes the interface named in the block at once, replacing
//   whatever of ours (or of a crashed run) stands on it; its service rules
//   are gone until SetQosServiceRule gives them again.
// - Inside a QoS load (Packet::BeginQosUpdate .. EndQosUpdate) the firewall
//   calls ClearServiceRule once per line just before that line's
//   SetQOSProrate, which replaces the line's shaping anyway: so the clear
//   removes nothing then, and setting line 2 never takes line 1's shaping.
//   A clear that no SetQOSProrate follows is a load with QoS off: when the
//   load ends, every interface loses what of ours it holds.
// - When a complete load ends, interfaces it did not name lose what of ours
//   they hold: a line no longer bound, what a crashed run left. A load that
//   stopped at a refused line leaves the lines after it as they were.
// - A clear outside a load (at stop) removes everything of ours at once.
//
// Dial-up lines: on Linux every PPP link is an interface of its own, and the
// one dial-up handle stands for all of them. The bandwidth the firewall
// gives that handle is the sum of all dial-up lines in use, once per such
// line. Each PPP link present is shaped at that sum divided by the number of
// dial-up lines the load named, with the same service rules: the links
// together never carry more than the sum, and lines of one speed each get
// exactly their own. A link that comes up later is shaped the same way when
// its address is reported (SetAdapterIPAddress of the dial-up handle); one
// that goes down takes its shaping with it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "firewall/PacketRecords.h"
#include "platform/netlink/Netlink.h"
#include "platform/tc/TrafficControl.h"

namespace zr::fw {

class LineShaper {
 public:
  LineShaper(TrafficControl& tc, Netlink& netlink, uint32_t dialUpHandle);

  void BeginUpdate();
  void EndUpdate(bool complete);

  // The three calls of the packet library; false when the kernel refused
  // (the reason is logged).
  bool Clear();
  bool Shape(const ProrateBlock& block);
  bool SetRules(const QosRuleList& list);

  // Shapes the PPP links that came up since the dial-up handle was shaped.
  void FollowDialUpLinks();
  // Removes everything of ours from every interface and forgets it.
  bool ClearAll();

  // The rate each PPP link gets now (0: the dial-up handle is not shaped).
  uint32_t DialUpLinkKbit() const { return dialUp_ ? dialUp_->kbit : 0; }
  const std::set<uint32_t>& DialUpLinks() const { return pppLinks_; }

 private:
  struct DialUp {
    ProrateBlock block;
    uint32_t kbit = 0;
    std::vector<TcServiceRule> rules;
  };
  // Shapes the PPP links present (all of them, or only those not shaped yet).
  bool ShapeDialUpLinks(bool all);

  TrafficControl& tc_;
  Netlink& netlink_;
  const uint32_t dialUpHandle_;

  bool updating_ = false;
  bool clearPending_ = false;  // a clear that no SetQOSProrate has followed yet
  bool lineless_ = false;      // a clear was followed by another clear
  std::set<uint32_t> named_;   // the handles the load shaped
  uint32_t dialUpLines_ = 0;   // how many times the load named the dial-up handle

  std::optional<DialUp> dialUp_;
  std::set<uint32_t> pppLinks_;  // PPP links that carry the dial-up shaping
};

}  // namespace zr::fw
