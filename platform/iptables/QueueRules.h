// The queue rules: which packets the kernel hands to the engine, and on which
// queue number. They live in one chain of the `raw` table that the engine
// owns (kZrNatChain), jumped to from PREROUTING, so they run before
// conntrack and before routing, and after the firewall's own nftables
// chains (which hook at a lower priority).
//
// The chain is loaded in one transaction with `iptables-restore --noflush`
// (the kernels here have the NFQUEUE target but not nft's own `queue`
// expression): the chain is flushed and refilled and the jump added when
// missing, all at once, so a reload never lets a packet see half a chain.
// Remove deletes the jump and the chain in one transaction.
//
// Every queue rule carries `--queue-bypass`: while no engine reads the
// queue, the kernel lets the packets go on to the host stack instead of
// dropping them, so an engine that died never leaves the host without a
// working network.
//
// The programs run with an argument vector, never through a shell, and
// every interface name is checked before it is written into the text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Result.h"

namespace zr {

inline constexpr const char* kZrNatChain = "ZR_NAT";

// One rule of the chain. Addresses and masks are u32 in NETWORK order (as in
// packets); a mask of 0 means "any address" (the address is then ignored).
// The negation flags are ignored with a mask of 0. Port ranges are
// host-order numbers and apply only with protocol TCP or UDP; the full range
// 0-65535 means "any port".
struct QueueRule {
  enum class Action : uint8_t {
    kQueue,    // -j NFQUEUE --queue-num N --queue-bypass
    kNoTrack,  // -j CT --notrack (goes on to the next rule)
    kReturn,   // -j RETURN: leave the packet alone (later rules do not see it)
  };
  enum class DstType : uint8_t {
    kAny,
    kNotLocal,  // -m addrtype ! --dst-type LOCAL: not one of this host's addresses
    kLocal,     // -m addrtype --dst-type LOCAL
  };

  Action action = Action::kQueue;
  std::string inInterface;      // -i NAME; empty: any interface
  uint8_t protocol = 0;         // 0 any, 1 ICMP, 6 TCP, 17 UDP
  uint32_t srcAddress = 0, srcMask = 0;
  bool srcNegate = false;       // ! -s
  uint32_t dstAddress = 0, dstMask = 0;
  bool dstNegate = false;       // ! -d
  DstType dstType = DstType::kAny;
  uint16_t srcPortLow = 0, srcPortHigh = 65535;
  uint16_t dstPortLow = 0, dstPortHigh = 65535;
  uint16_t queueNumber = 0;     // kQueue only

  bool operator==(const QueueRule&) const = default;
};

// The iptables-restore text that makes `chain` hold exactly `rules` (in
// order) and leaves exactly one jump to it at the head of PREROUTING, given
// how many jumps the table holds now (`existingJumps`: 0 adds one, more than
// 1 deletes the extras). EINVAL for a rule that cannot be written safely or
// correctly: a bad interface or chain name, a mask that is not a prefix,
// ports without TCP/UDP, a low port above the high one.
Result<std::string> BuildChainText(const std::vector<QueueRule>& rules, int existingJumps,
                                   const std::string& chain = kZrNatChain);
// The text that removes `jumps` jumps to the chain from PREROUTING and then
// the chain itself.
std::string BuildRemoveText(int jumps, const std::string& chain = kZrNatChain);
// How many "-A PREROUTING -j <chain>" lines the iptables-save text of the raw
// table holds, and whether the chain exists there.
int CountJumps(const std::string& saveText, const std::string& chain = kZrNatChain);
bool ChainExists(const std::string& saveText, const std::string& chain = kZrNatChain);

// Error codes: EPERM/EACCES when the tools cannot change the tables, EIO
// when a tool exits non-zero (the text has its output), ETIMEDOUT when it
// does not end in time, EINVAL for rules BuildChainText refuses.
class QueueRules {
 public:
  virtual ~QueueRules() = default;
  // Makes the chain hold exactly these rules, atomically, and makes sure one
  // jump leads to it. Also right after a crash left an old chain behind.
  virtual Status Install(const std::vector<QueueRule>& rules) = 0;
  // Removes the jump and the chain; ok when there was nothing to remove.
  virtual Status Remove() = 0;
};

struct IptablesTools {
  std::string restore = "iptables-restore";  // looked up in PATH when bare
  std::string save = "iptables-save";
  int timeoutMs = 10000;                      // per program run
  std::string chain = kZrNatChain;
};

std::unique_ptr<QueueRules> MakeIptablesQueueRules(IptablesTools tools = {});

}  // namespace zr
