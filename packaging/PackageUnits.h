// The systemd units the Debian package ships: one per program, built from
// the same names and the same unit text as "<program> -i" writes, so the
// package never installs a unit that -i would write differently.
#pragma once

#include <string>
#include <vector>

#include "base/Result.h"
#include "runtime/ServiceHost.h"

namespace zr::pkg {

struct PackagedProgram {
  const char* program;  // the installed file name, e.g. "ZRNat"
  const ServiceNames* names;
};

// The four services, in the order of the README's table.
std::vector<PackagedProgram> PackagedPrograms();

struct PackagedUnit {
  std::string fileName;  // "zr-nat.service"
  std::string text;
};

// The units of every service whose program lies in sbinDir (an absolute
// path); they run as root, as "-i" without "-l" installs them.
Result<std::vector<PackagedUnit>> PackageUnits(const std::string& sbinDir);

}  // namespace zr::pkg
