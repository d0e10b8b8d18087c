// Bandwidth shaping of the WAN lines with the kernel's traffic control.
//
// A shaped line carries at most its rate in each direction, split into four
// priority levels (1 highest, 4 lowest). Each level has a guaranteed rate and
// a ceiling; when a level has nothing to send its room goes to the others,
// and level 1 is served first, then 2, 3, 4 (HTB class priority). Traffic
// that no service rule claims goes to level 4.
//
// What stands in the kernel for one line (interface index N):
//   sending:   root HTB qdisc 5a52: on the line, class 5a52:1 at the line's
//              rate, level classes 5a52:11 .. 5a52:14 under it, each with a
//              pfifo 5a61: .. 5a64:; unclassified traffic to 5a52:14;
//   receiving: the same tree on the ifb device "zrifbN", fed from the line's
//              ingress qdisc by a u32 filter (preference 0x5a52) that matches
//              everything and redirects it (mirred) to the ifb, so arriving
//              traffic is shaped before anything in the host sees it;
//   service rules: u32 classifiers on the two root qdiscs, one preference per
//              rule in list order, steering matching IPv4 packets to their
//              level's class.
// These fixed handles and names are how a later run recognises what an
// earlier one left behind (after a crash) and replaces or removes it; nothing
// else on an interface is touched.
//
// Frames sent through AF_PACKET (the NAT engine's sender, without
// PACKET_QDISC_BYPASS) pass the line's root qdisc like any other.
//
// Only HTB, pfifo, ingress, u32, mirred and ifb are used: the kernels the
// gateway runs on have no other shaping pieces to rely on.
//
// On Linux this is rtnetlink through libnl-route (TrafficControlLinux.cpp);
// unit tests use FakeTrafficControl. All calls come from one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/Result.h"

namespace zr {

inline constexpr int kTcLevelCount = 4;
// More rules than any console can give (it gives at most 40): a bound on the
// classifiers one call may install.
inline constexpr size_t kTcMaxServiceRules = 1000;

struct TcLevel {
  uint32_t rateKbit = 0;  // guaranteed, kbit/s (1000 bit/s), at least 1
  uint32_t ceilKbit = 0;  // the most it may take when others leave room, >= rateKbit
};

// The shaping of one line; the same in both directions.
struct TcLineShape {
  uint32_t ifindex = 0;   // the line's interface
  uint32_t rateKbit = 0;  // the whole line, kbit/s, at least 1
  std::array<TcLevel, kTcLevelCount> levels{};  // levels[0] is level 1
};

enum class TcDirection : uint8_t {
  kSending,    // leaving through the line: remote = destination, line port = source port
  kReceiving,  // arriving on the line: remote = source, line port = destination port
};

// One service rule. Addresses are address numbers (the first byte of the
// dotted form most significant), ranges inclusive; a full range matches
// anything. Port ranges apply to the protocols that carry ports (TCP, UDP,
// DCCP, SCTP, UDP-Lite) and are ignored for the others; with protocol 0
// (any) and a port range that is not full, the rule matches TCP and UDP.
// Port ranges are checked on unfragmented packets and first fragments only
// (later fragments carry no ports and are left to other rules).
struct TcServiceRule {
  TcDirection direction = TcDirection::kSending;
  uint8_t level = kTcLevelCount;  // 1..4: the class matching packets go to
  uint8_t protocol = 0;           // IP protocol number, 0 = any
  uint32_t remoteFirst = 0, remoteLast = 0xFFFFFFFF;
  uint16_t remotePortFirst = 0, remotePortLast = 0xFFFF;
  uint16_t linePortFirst = 0, linePortLast = 0xFFFF;
  bool operator==(const TcServiceRule&) const = default;
};

// Error codes: EINVAL for values outside the rules above, ENODEV for a line
// that does not exist, ENOENT for service rules on a line that is not shaped,
// others from the kernel (EPERM without CAP_NET_ADMIN, ...).
class TrafficControl {
 public:
  virtual ~TrafficControl() = default;

  // Shapes the line in both directions, replacing whatever of ours (or of a
  // previous run) stands on it; the line's service rules are gone afterwards.
  // Also removes ifb devices of ours whose line no longer exists.
  virtual Status ShapeLine(const TcLineShape& shape) = 0;

  // Replaces the line's service rules, both directions, with `rules` in this
  // order (the first that matches decides). An empty list removes them.
  virtual Status SetServiceRules(uint32_t ifindex, std::span<const TcServiceRule> rules) = 0;

  // Removes our trees, classifiers and ifb from one line. Success when there
  // was nothing of ours (also when the interface is gone).
  virtual Status ClearLine(uint32_t ifindex) = 0;

  // Removes every tree, classifier and ifb device of ours from every
  // interface but those in `keep`, including what a crashed run left (ifb
  // devices of lines that are gone go too).
  virtual Status ClearAllBut(std::span<const uint32_t> keep) = 0;
  Status ClearAll() { return ClearAllBut({}); }
};

// rtnetlink through libnl-route, in the calling thread's network namespace.
std::unique_ptr<TrafficControl> MakeLinuxTrafficControl();

}  // namespace zr
