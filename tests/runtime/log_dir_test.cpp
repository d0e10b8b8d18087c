/*
 * Checks that LogDirectory returns ZR_LOG_DIR with a trailing separator, or a fixed default when
 * the variable is unset or empty.
 */
#include "runtime/LogDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace zr {
namespace {

TEST(LogDirTest, SettingOrDefaultAlwaysEndsWithSeparator) {
  const char* saved = std::getenv("ZR_LOG_DIR");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* env;  // nullptr: unset
    const char* want;
  } cases[] = {
      {nullptr, "/var/log/zr/"},
      {"", "/var/log/zr/"},
      {"/tmp/zr-logs", "/tmp/zr-logs/"},
      {"/tmp/zr-logs/", "/tmp/zr-logs/"},
      {"relative", "relative/"},
  };
  for (const Case& c : cases) {
    if (c.env) setenv("ZR_LOG_DIR", c.env, 1);
    else unsetenv("ZR_LOG_DIR");
    EXPECT_EQ(LogDirectory(), c.want) << (c.env ? c.env : "(unset)");
  }
  // The saved value is restored so later tests see the environment they started with.
  if (keep) setenv("ZR_LOG_DIR", keep->c_str(), 1);
  else unsetenv("ZR_LOG_DIR");
}

}  // namespace
}  // namespace zr
