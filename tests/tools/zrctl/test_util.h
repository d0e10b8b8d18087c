// Helpers of the zrctl tests: the scratch directory and whole-file helpers of
// the platform tests, and the repository's sample configuration.
#pragma once

#include <string>

#include "tests/platform/registry/temp_dir.h"

namespace zr::testing {

inline std::string SampleConfigPath() { return std::string(ZR_SOURCE_DIR) + "/config/sample.json"; }

}  // namespace zr::testing
