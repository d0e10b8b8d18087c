// nftables: a batch of nft commands ("add chain ip t c", "add rule ...",
// "delete table ip t" ...) applied to the kernel as one transaction through
// libnftables, so a packet sees the ruleset either as it was before the
// batch or as it is after it, never half of it. A batch that fails changes
// nothing.
//
// The text is nft's own command language; the callers build it from numbers
// and names of their own only, never from outside text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/Result.h"

namespace zr {

// Error codes: EPERM without CAP_NET_ADMIN, EINVAL for a batch nft refuses
// (the text has nft's message), ENOMEM when no context can be made.
class Nft {
 public:
  virtual ~Nft() = default;
  // Applies every command of the batch in one transaction.
  virtual Status Run(std::string_view commands) = 0;
  // "list table ip NAME" and the like: nft's text answer.
  virtual Result<std::string> List(std::string_view command) = 0;
};

// libnftables in the calling process's network namespace.
std::unique_ptr<Nft> MakeLinuxNft();

}  // namespace zr
