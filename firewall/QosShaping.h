// What the QoS values mean on Linux: the block SetQOSProrate takes and the
// entries SetQosServiceRule takes, as the line shaping of platform/tc.
//
// ProrateBlock (PacketRecords.h):
//   adapter     the line's interface index, or the dial-up handle, which
//               stands for every PPP link (LineShaper.h says how they share).
//   bandwidth   kbit/s (1000 bit/s): the most the line carries in each
//               direction, sending and receiving alike. The firewall gives
//               four fifths of what the console declares.
//   levels 1-4  a guaranteed rate of bandwidth x share / baseNumber (their
//               own fields), at least 1 kbit/s, and the whole bandwidth as
//               ceiling: a level takes what the others leave. When the four
//               shares add up to more than baseNumber (the console's usual
//               scales 1, 2, 4, 8 give 1.875 times) the guarantees are cut
//               in the same proportion so that together they fit the line:
//               a class within its guarantee sends whatever its parent has,
//               so larger guarantees would let the line carry more than its
//               bandwidth. Level 1 is served first when levels borrow, then
//               2, 3, 4; traffic that no service rule claims goes to level 4.
//   freePacket, sendQueue, the 30, qosP/I/D
//               the settings of the Windows driver's own rate controller;
//               the kernel's token buckets do that work here, so they are
//               passed and not used.
//
// QosRuleEntry (console/QosRuleFile.h), one u32 classifier each, in list
// order (the first that matches decides):
//   byte 0 bit 0x80  receiving: matched on what arrives (remote = source,
//                    line port = destination port); without it on what the
//                    line sends (remote = destination, line port = source
//                    port). The other bits are not used.
//   level            1-4, the class matching packets go to; another value
//                    makes the list refused.
//   protocol         the IP protocol number, 0 = any (with ports: TCP and UDP).
//   ranges           inclusive; a full range matches anything; an empty one
//                    (first above last) matches nothing, so the entry is
//                    left out, as the filter rules do with such ranges.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/Result.h"
#include "firewall/PacketRecords.h"
#include "platform/tc/TrafficControl.h"

namespace zr::fw {

// The tree of one interface for this block, at `bandwidthKbit` (the
// block's bandwidth, or a dial-up link's part of it).
TcLineShape LineShapeOf(const ProrateBlock& block, uint32_t ifindex, uint32_t bandwidthKbit);

// The classifiers of a list's entries; EINVAL naming the entry (1-based)
// whose level is not 1-4.
Result<std::vector<TcServiceRule>> ServiceRulesOf(std::span<const QosEntryBytes> entries);

}  // namespace zr::fw
