/*
 * Records each batch before it answers; the next refuseCount batches fail with failure, or EINVAL
 * when failure is unset, and after that failure alone decides.
 */
#include "platform/nft/fake_nft.h"

namespace zr {

Status FakeNft::Run(std::string_view commands) {
  batches.emplace_back(commands);
  if (refuseCount > 0) {
    --refuseCount;
    return failure ? *failure : MakeError(EINVAL, "nft: refused");
  }
  if (failure) return *failure;
  return {};
}

Result<std::string> FakeNft::List(std::string_view) {
  if (failure) return *failure;
  return listAnswer;
}

}  // namespace zr
