#include "console/ConsoleText.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace zr::console {

namespace {

// Length of the well-formed UTF-8 character at s[i], or 0 when the bytes
// there are not one (stray continuation, overlong form, surrogate, beyond
// U+10FFFF, cut short). cp gets the character.
size_t Utf8Char(std::string_view s, size_t i, char32_t& cp) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b = at(i);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < need || at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 1; k < need; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (at(i + k) & 0x3F);
  }
  return need;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// "\xHH" at s[i].
bool EscapeAt(std::string_view s, size_t i) {
  return s.size() - i >= 4 && s[i] == '\\' && s[i + 1] == 'x' && IsHex(s[i + 2]) && IsHex(s[i + 3]);
}

void AppendEscape(std::string& out, uint8_t b) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[b >> 4];
  out += kDigits[b & 15];
}

// An ASCII byte of stored text; a backslash is escaped when the stored bytes
// after it are "x" and two hexadecimal digits, which stay ASCII in the
// readable form and would make it read as an escape.
void AppendAscii(std::string& out, std::string_view stored, size_t i) {
  if (EscapeAt(stored, i)) {
    AppendEscape(out, '\\');
  } else {
    out += stored[i];
  }
}

// GBK as glibc's iconv has it, in both directions, taken once. A two-byte
// code (or the single byte 0x80, the euro sign of code page 936) counts only
// when iconv decodes it to one character and encodes that character back to
// the very same bytes, so a text shown and stored again never changes.
class GbkTable {
 public:
  static const GbkTable& Get() {
    static const GbkTable table;
    return table;
  }

  bool Available() const { return available_; }
  // The character of a two-byte code (0: none).
  char32_t Pair(uint8_t lead, uint8_t trail) const { return pairs_[lead << 8 | trail]; }
  char32_t Euro() const { return euro_; }
  // The code of a non-ASCII character: 0x80, or lead << 8 | trail; 0: none.
  uint16_t Code(char32_t cp) const {
    auto it = codes_.find(cp);
    return it == codes_.end() ? 0 : it->second;
  }

 private:
  GbkTable() : pairs_(65536, 0) {
    iconv_t decode = iconv_open("UTF-32LE", "GBK");
    iconv_t encode = iconv_open("GBK", "UTF-32LE");
    if (decode != reinterpret_cast<iconv_t>(-1) && encode != reinterpret_cast<iconv_t>(-1)) {
      available_ = true;
      uint8_t euro[1] = {0x80};
      euro_ = Verified(decode, encode, euro, 1);
      if (euro_) codes_[euro_] = 0x80;
      for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
          uint8_t code[2] = {static_cast<uint8_t>(lead), static_cast<uint8_t>(trail)};
          char32_t cp = Verified(decode, encode, code, 2);
          if (!cp) continue;
          pairs_[lead << 8 | trail] = cp;
          codes_.emplace(cp, static_cast<uint16_t>(lead << 8 | trail));
        }
      }
    }
    if (decode != reinterpret_cast<iconv_t>(-1)) iconv_close(decode);
    if (encode != reinterpret_cast<iconv_t>(-1)) iconv_close(encode);
  }

  // The one non-ASCII character that bytes decode to and encode back from.
  static char32_t Verified(iconv_t decode, iconv_t encode, const uint8_t* bytes, size_t size) {
    char in[2];
    std::memcpy(in, bytes, size);
    uint32_t wide[4];
    char* inPtr = in;
    size_t inLeft = size;
    char* outPtr = reinterpret_cast<char*>(wide);
    size_t outLeft = sizeof wide;
    iconv(decode, nullptr, nullptr, nullptr, nullptr);
    if (iconv(decode, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1) || inLeft != 0 ||
        sizeof wide - outLeft != 4) {
      return 0;
    }
    // UTF-32LE on a little-endian machine, which is all the gateway runs on.
    char32_t cp = wide[0];
    if (cp < 0x80 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    char back[8];
    inPtr = reinterpret_cast<char*>(wide);
    inLeft = 4;
    outPtr = back;
    outLeft = sizeof back;
    iconv(encode, nullptr, nullptr, nullptr, nullptr);
    if (iconv(encode, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1) ||
        sizeof back - outLeft != size || std::memcmp(back, bytes, size) != 0) {
      return 0;
    }
    return cp;
  }

  bool available_ = false;
  std::vector<char32_t> pairs_;
  char32_t euro_ = 0;
  std::unordered_map<char32_t, uint16_t> codes_;
};

std::string CharacterName(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  std::string out = "\"";
  AppendUtf8(out, cp);
  return out + "\" (" + buf + ")";
}

}  // namespace

std::string ReadableText(std::string_view stored, TextCoding coding) {
  std::string out;
  out.reserve(stored.size());
  const GbkTable* gbk = coding == TextCoding::kConsole ? &GbkTable::Get() : nullptr;
  size_t i = 0;
  while (i < stored.size()) {
    uint8_t b = static_cast<uint8_t>(stored[i]);
    if (b < 0x80) {
      AppendAscii(out, stored, i);
      ++i;
      continue;
    }
    if (!gbk) {
      char32_t cp;
      if (size_t n = Utf8Char(stored, i, cp)) {
        out.append(stored.substr(i, n));
        i += n;
        continue;
      }
    } else if (b == 0x80 && gbk->Euro()) {
      AppendUtf8(out, gbk->Euro());
      ++i;
      continue;
    } else if (i + 1 < stored.size()) {
      if (char32_t cp = gbk->Pair(b, static_cast<uint8_t>(stored[i + 1]))) {
        AppendUtf8(out, cp);
        i += 2;
        continue;
      }
    }
    AppendEscape(out, b);
    ++i;
  }
  return out;
}

Result<std::string> StoredText(std::string_view readable, TextCoding coding) {
  std::string out;
  out.reserve(readable.size());
  const GbkTable* gbk = coding == TextCoding::kConsole ? &GbkTable::Get() : nullptr;
  size_t i = 0;
  while (i < readable.size()) {
    if (EscapeAt(readable, i)) {
      out += static_cast<char>(HexValue(readable[i + 2]) << 4 | HexValue(readable[i + 3]));
      i += 4;
      continue;
    }
    char32_t cp = 0;
    size_t n = Utf8Char(readable, i, cp);
    if (n == 0) return MakeError(EILSEQ, "is not UTF-8 text");
    if (cp < 0x80 || !gbk) {
      out.append(readable.substr(i, n));
    } else if (uint16_t code = gbk->Code(cp)) {
      if (code > 0xFF) out += static_cast<char>(code >> 8);
      out += static_cast<char>(code & 0xFF);
    } else if (!gbk->Available()) {
      return MakeError(EILSEQ, "holds " + CharacterName(cp) + ", and the console's code page " +
                                   std::string(kConsoleCodePage) + " is not available (glibc's iconv)");
    } else {
      return MakeError(EILSEQ, "holds " + CharacterName(cp) + ", which the console's code page " +
                                   std::string(kConsoleCodePage) + " cannot hold");
    }
    i += n;
  }
  return out;
}

}  // namespace zr::console
