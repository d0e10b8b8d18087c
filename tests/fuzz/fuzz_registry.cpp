// The registry file's parser over any text. A text that parses is written
// out and parsed again: every key and value comes back as it was (what one
// program writes, the next reads as it was), and from then on the text
// stays the same however often it is written (comments above the first key
// may settle into the file's own on the first write). The UTF-8 and UTF-16
// conversions of the hex(2) and hex(7) values go both ways unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry/RegText.h"

using namespace zr;

namespace {

[[noreturn]] void Fault(const std::string& what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n%s\n----\n%s", what.c_str(), a.c_str(), b.c_str());
  std::abort();
}

bool SameKeysAndValues(const RegistryTree& a, const RegistryTree& b) {
  if (a.Keys().size() != b.Keys().size()) return false;
  for (size_t k = 0; k < a.Keys().size(); ++k) {
    const RegKeyEntry& x = a.Keys()[k];
    const RegKeyEntry& y = b.Keys()[k];
    if (x.path != y.path || x.values.size() != y.values.size()) return false;
    for (size_t v = 0; v < x.values.size(); ++v) {
      if (x.values[v].name != y.values[v].name || !(x.values[v].value == y.values[v].value)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto tree = ParseRegText(text, "fuzz.reg")) {
    std::string once = FormatRegText(*tree);
    auto again = ParseRegText(once, "written.reg");
    if (!again) Fault("written text does not parse: " + again.error().text, once, "");
    if (!SameKeysAndValues(*tree, *again)) Fault("written and read again, keys or values changed", once, "");
    std::string twice = FormatRegText(*again);
    auto third = ParseRegText(twice, "rewritten.reg");
    if (!third) Fault("rewritten text does not parse: " + third.error().text, twice, "");
    std::string thrice = FormatRegText(*third);
    if (thrice != twice) Fault("written again, the text changed", twice, thrice);
  }
  if (auto wide = Utf8ToUtf16Le(text)) {
    auto back = Utf16LeToUtf8(*wide);
    if (!back || *back != text) std::abort();
  }
  if (auto narrow = Utf16LeToUtf8(text)) {
    auto back = Utf8ToUtf16Le(*narrow);
    if (!back || *back != text) std::abort();
  }
  return 0;
}
