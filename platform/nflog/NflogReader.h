// NFLOG: packets that a netfilter rule logs to a group ("log group N prefix
// ..." in nftables) are read back by one thread through libnetfilter_log and
// handed, one at a time, to a handler with the rule's prefix, the start of
// the packet and the interface it arrived on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/Result.h"

namespace zr {

struct NflogHit {
  std::string_view prefix;            // the rule's log prefix ("" when it had none)
  std::span<const uint8_t> payload;   // the packet from its IPv4 header, cut to the copy range
  uint32_t inIfindex = 0;             // the input interface (0: none known)
};
// Runs on the reader thread; the hit's views are valid during the call only.
using NflogHandler = std::function<void(const NflogHit& hit)>;

// Error codes: EPERM without CAP_NET_ADMIN, EBUSY when another socket holds
// the group, EALREADY when the reader runs already.
class NflogReader {
 public:
  virtual ~NflogReader() = default;
  // Binds the group, asks for the first copyBytes of every packet and starts
  // the reader thread.
  virtual Status Start(uint16_t group, uint32_t copyBytes, NflogHandler handler) = 0;
  // The longest the reader waits for the next message before it looks
  // whether it should stop (Stop also wakes it at once).
  virtual void SetWaitMs(int ms) = 0;
  // Ends the thread and unbinds the group; nothing is handed on afterwards.
  virtual void Stop() = 0;
  virtual bool Running() const = 0;
};

std::unique_ptr<NflogReader> MakeLinuxNflogReader();

}  // namespace zr
