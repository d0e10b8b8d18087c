// nftables batches that are only recorded, for tests of what a caller asks
// the kernel to do.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/nft/Nft.h"

namespace zr {

class FakeNft final : public Nft {
 public:
  Status Run(std::string_view commands) override;
  Result<std::string> List(std::string_view command) override;

  // Every batch Run was given, in order (also the refused ones).
  std::vector<std::string> batches;
  // Run fails with this while set; refuseCount > 0 refuses only that many
  // batches from now on.
  std::optional<Error> failure;
  int refuseCount = 0;
  std::string listAnswer;
};

}  // namespace zr
