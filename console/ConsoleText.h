// The readable form of the texts in the console's files. The console runs on
// Chinese Windows and writes its names, descriptions, URL patterns and host
// names in its code page, GBK; the gateway's own names (Linux interfaces,
// registry texts, paths) are stored as they were given, which on Linux is
// UTF-8. A person reads and writes both as UTF-8.
//
// Neither kind of field is checked by whoever wrote it, so the readable form
// has to carry any bytes at all and give them back unchanged:
//   - a character of the field's coding is its UTF-8 form;
//   - a byte that does not begin one is written \xHH (two hexadecimal
//     digits, upper case when shown, either case when read);
//   - a backslash that would read as such an escape (followed by "x" and two
//     hexadecimal digits) is itself written \x5C.
// Every other backslash stands for itself, so texts without stray bytes look
// exactly as they are. Reading the readable form back gives the stored bytes
// again, byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "base/Result.h"

namespace zr::console {

inline constexpr std::string_view kConsoleCodePage = "GBK";

enum class TextCoding {
  kConsole,  // the console's code page (GBK, as glibc's iconv knows it)
  kUtf8,     // stored as given
};

// Stored bytes -> readable text; always valid UTF-8, never fails.
std::string ReadableText(std::string_view stored, TextCoding coding);

// Readable text -> the bytes to store. Fails (EILSEQ, naming the character)
// for a character the console's code page cannot hold, or for readable text
// that is not UTF-8 itself.
Result<std::string> StoredText(std::string_view readable, TextCoding coding);

}  // namespace zr::console
