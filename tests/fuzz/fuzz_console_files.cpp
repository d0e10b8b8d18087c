// zrctl show over the bytes of any console file: the first byte picks the
// kind of file (as show picks it by name), the rest is the file.
//
// What must hold whatever the bytes: no read past them (the sanitizers
// watch), a file that reads is printed as JSON without an exception (its
// texts in any bytes at all), and what show read without a report, apply
// writes again in a file that show reads back as the same configuration.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "console/ConsoleText.h"
#include "console/IpMacFiles.h"
#include "tools/zrctl/ConfigSchema.h"
#include "tools/zrctl/ConsoleDir.h"

namespace {

using namespace zr;
using namespace zr::zrctl;

[[noreturn]] void Fault(const std::string& kind, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", kind.c_str(), what.c_str());
  std::abort();
}

void ShowIpMacTable(std::span<const uint8_t> bytes, const std::string& name) {
  auto table = console::ParseIpMacTable(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), name);
  if (!table) return;
  Json j;
  j["written"] = console::ReadableText(table->written, console::TextCoding::kUtf8);
  Json entries = Json::array();
  for (const auto& e : table->entries) {
    entries.push_back(Json{{"address", console::FormatIpv4(e.address)}, {"mac", console::FormatMac(e.mac)}});
  }
  j["entries"] = std::move(entries);
  (void)j.dump(2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto& kinds = FileKinds();
  const FileKindInfo& kind = kinds[data[0] % kinds.size()];
  const std::string name(kind.fileName);
  std::span<const uint8_t> bytes(data + 1, size - 1);
  if (kind.kind == FileKind::kIpMacTable) {
    ShowIpMacTable(bytes, name);
    return 0;
  }

  GatewayConfig read;
  std::vector<Error> findings;
  auto parts = ReadConsoleBytes(kind, name, bytes, read, findings);
  if (!parts) return 0;
  auto json = ConfigToJson(read, *parts);
  if (!json) Fault(name, "show cannot print what it read: " + json.error().text);
  (void)json->dump(2);  // throws (and so ends the run) on a text that is not UTF-8
  if (!findings.empty()) return 0;  // show reports the file: nothing to write back

  auto files = BuildConsoleFiles(read);
  if (!files) Fault(name, "apply cannot write what show read: " + files.error().text);
  for (const ConsoleFile& f : *files) {
    if (f.name != name) continue;
    GatewayConfig again;
    std::vector<Error> moreFindings;
    auto reread = ReadConsoleBytes(kind, name, f.bytes, again, moreFindings);
    if (!reread) Fault(name, "show cannot read what apply wrote: " + reread.error().text);
    if (!moreFindings.empty()) Fault(name, "what apply wrote is reported: " + moreFindings.front().text);
    if (!(again == read)) {
      auto before = ConfigToJson(read, *parts), after = ConfigToJson(again, *parts);
      Fault(name, "written and read again, the file says something else:\n" + before->dump(1) + "\n" + after->dump(1));
    }
  }
  return 0;
}
