// zrctl apply's reader of the readable configuration (JSON with comments)
// over any text, and the round trip it promises: a configuration apply
// takes is written into every console file without a fault, show reads the
// files back as the same configuration, and what show prints applies again
// to the same configuration.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zrctl/ConfigSchema.h"
#include "tools/zrctl/ConsoleDir.h"

namespace {

using namespace zr;
using namespace zr::zrctl;

[[noreturn]] void Fault(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

Result<std::string> Key() { return std::string("k3yText!"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = ParseConfig(text, "fuzz.json", Key);
  if (!config) return 0;

  auto files = BuildConsoleFiles(*config);
  if (!files) Fault("apply took the configuration but cannot write it: " + files.error().text);

  // show: every file read back, the registry's parts as apply stored them.
  GatewayConfig shown;
  shown.consoleDir = config->consoleDir;
  shown.timeouts = config->timeouts;
  shown.dialer = config->dialer;
  for (const ConsoleFile& f : *files) {
    auto kind = KindOfFileName(f.name);
    if (!kind) Fault("apply wrote a file show does not know: " + f.name);
    std::vector<Error> findings;
    auto read = ReadConsoleBytes(*kind, f.name, f.bytes, shown, findings);
    if (!read) Fault("show cannot read what apply wrote: " + read.error().text);
    if (!findings.empty()) Fault("show reports what apply wrote: " + findings.front().text);
  }
  auto printed = ConfigToJson(shown, kPartAll);
  if (!printed) Fault("show cannot print: " + printed.error().text);
  std::string json = printed->dump(2);
  if (!(shown == *config)) Fault("show reads another configuration than apply wrote:\n" + json);

  auto again = ParseConfig(json, "shown.json", Key);
  if (!again) Fault("what show printed does not apply: " + again.error().text + "\n" + json);
  if (!(*again == *config)) Fault("what show printed applies to another configuration:\n" + json);
  return 0;
}
