// The readable form of the console's texts (console/ConsoleText.h) over any
// bytes: the first byte picks the coding (GBK or as given). Stored bytes are
// shown as UTF-8 that JSON takes and stored back unchanged; readable text
// that stores is shown and stored again as the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "console/ConsoleText.h"

using zr::console::ReadableText;
using zr::console::StoredText;
using zr::console::TextCoding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TextCoding coding = data[0] & 1 ? TextCoding::kUtf8 : TextCoding::kConsole;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string readable = ReadableText(input, coding);
  (void)nlohmann::json(readable).dump();  // throws on anything but UTF-8
  auto stored = StoredText(readable, coding);
  if (!stored || *stored != input) {
    std::fprintf(stderr, "shown as \"%s\", not stored back the same\n", readable.c_str());
    std::abort();
  }

  if (auto bytes = StoredText(input, coding)) {
    auto again = StoredText(ReadableText(*bytes, coding), coding);
    if (!again || *again != *bytes) std::abort();
  }
  return 0;
}
