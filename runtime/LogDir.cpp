/*
 * Resolves the directory for the programs' own files, falling back when ZR_LOG_DIR is unset or
 * empty.
 */
#include "runtime/LogDir.h"

#include <cstdlib>

namespace zr {

std::string LogDirectory() {
  const char* env = std::getenv("ZR_LOG_DIR");
  std::string dir = env && *env ? env : "/var/log/zr/";
  if (dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace zr
