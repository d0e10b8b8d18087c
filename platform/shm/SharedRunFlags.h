// Two 32-bit run flags in a POSIX shared-memory object, shared by every
// process started from the same program, so that "ZRNat -e" can stop the
// running engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Result.h"

namespace zr {

struct RunFlagWords {
  std::atomic<uint32_t> natRunFlag;
  std::atomic<uint32_t> natThreadsRunning;
};

class SharedRunFlags {
 public:
  virtual ~SharedRunFlags() = default;
  virtual RunFlagWords& Words() = 0;
};

// Opens or creates the object (name like "/zr-nat-flags"; $ZR_SHM_NAME
// overrides the default so tests do not meet a running gateway).
// The object is created zero-filled (both flags 0) by the first process and
// persists until RemoveSharedRunFlags or the next boot, like the data section
// of a loaded program file. EINVAL for a name that is not "/" followed by
// one component.
Result<std::unique_ptr<SharedRunFlags>> OpenSharedRunFlags(const std::string& name);
Status RemoveSharedRunFlags(const std::string& name);
std::string DefaultRunFlagsName();

// Plain process memory, for unit tests.
class LocalRunFlags final : public SharedRunFlags {
 public:
  LocalRunFlags() { words_.natRunFlag = 0; words_.natThreadsRunning = 0; }
  RunFlagWords& Words() override { return words_; }

 private:
  RunFlagWords words_;
};

}  // namespace zr
