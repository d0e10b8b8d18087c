#include "platform/registry/Registry.h"

#include <atomic>
#include <cstdlib>

#include "platform/registry/RegistryFile.h"

namespace zr {

namespace {
std::atomic<Registry*> g_override{nullptr};
}  // namespace

std::string DefaultRegistryPath() {
  const char* env = std::getenv("ZR_REGISTRY");
  return env && *env ? env : "/etc/zr/registry.reg";
}

Registry& ProcessRegistry() {
  if (Registry* r = g_override.load()) return *r;
  // Built on first use, so ZR_REGISTRY set by the program before that counts.
  static RegistryFile file(DefaultRegistryPath());
  return file;
}

void SetProcessRegistry(Registry* registry) { g_override.store(registry); }

}  // namespace zr
