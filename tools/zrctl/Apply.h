// zrctl apply: the console directory and the registry values of one
// configuration. The directory is built complete beside its final place and
// swapped in with one rename, so the services never find half of it; the
// registry values follow in one update.
#pragma once

#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "base/Result.h"
#include "tools/zrctl/ConsoleDir.h"
#include "tools/zrctl/GatewayConfig.h"

namespace zr::zrctl {

// Files the services write into the console directory themselves: apply
// carries them over from the directory it replaces.
inline constexpr const char* kServiceOwnedFiles[] = {"FWIPMACTABLE.INI"};

// Replaces dir (created when missing; its parent must exist) with exactly
// files plus the service-owned files of the old directory. Nothing changes
// when it fails.
Status WriteConsoleDir(const std::string& dir, const std::vector<ConsoleFile>& files);

struct ApplyResult {
  std::string dir;      // absolute, where the files were written
  std::string iniPath;  // the value written as "inipath"
  size_t files = 0;
};

// BuildConsoleFiles, WriteConsoleDir, then WriteRegistryConfig. dir "" uses
// config.consoleDir; its missing parents are made as mkdir -p makes them once the
// configuration has been found good.
//
// root "" configures this system. Otherwise root is the root directory of
// another system (an image, a package's scratch root): dir is an absolute
// path as that system sees it, the files go to root + dir, "inipath" names
// root-less dir, and no running dialer is told (it belongs to this system).
Result<ApplyResult> ApplyConfig(const GatewayConfig& config, const std::string& dir, Registry& registry,
                                const std::string& root = "");

}  // namespace zr::zrctl
