/*
 * Converts between the .reg text and a RegistryTree in both directions. ParseRegText runs a Parser
 * over the lines that LineReader yields: after the header, each key line selects or deletes a key,
 * each value line stores or deletes a value in the current key, and comment lines wait until the
 * next key or value takes them. FormatRegText walks the tree and writes each value in a form the
 * parser reads back: quoted text where it fits on one line, dword:, or hex lists wrapped by
 * AppendHex. Text inside hex(1), hex(2) and hex(7) passes through iconv as UTF-16LE.
 */
#include "platform/registry/RegText.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

namespace zr {

namespace {

// Only blanks and tabs count as space here; trailing CRs are removed earlier, by LineReader.
constexpr std::string_view kSpace = " \t";
constexpr size_t kHexLineWidth = 80;  // regedit's width, the "\" included

// Converts the whole input with one iconv call into a buffer of outFactor bytes per input byte
// plus four spare, then cuts the buffer to what was written. Factor 2 covers both callers: one
// UTF-8 byte becomes at most two UTF-16 bytes, and two UTF-16 bytes become at most three UTF-8
// bytes.
Result<std::string> Convert(const char* to, const char* from, std::string_view in, size_t outFactor) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return ErrnoError(std::string("iconv ") + from + " to " + to);
  std::string out(in.size() * outFactor + 4, '\0');
  char* inPtr = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  size_t r = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  // errno is saved before iconv_close, which may change it. iconv's EINVAL means the input ends
  // inside a character and is reported as cut short; any other failure is an invalid sequence.
  int err = errno;
  ::iconv_close(cd);
  if (r == static_cast<size_t>(-1)) {
    return MakeError(EINVAL, std::string("text is not valid ") + from + (err == EINVAL ? " (cut short)" : ""));
  }
  out.resize(out.size() - outLeft);
  return out;
}

// Both trims return an empty view, not a view into s, when s holds nothing but blanks and tabs.
std::string_view TrimLeft(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::string_view TrimRight(std::string_view s) {
  size_t e = s.find_last_not_of(kSpace);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

// Case is ignored for ASCII letters only, through EqualsNoCase; used for the dword: and hex
// prefixes.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// The value of one hex digit of either case, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits only, 1 to maxDigits of them.
std::optional<uint32_t> ParseHexNumber(std::string_view s, size_t maxDigits) {
  // Callers ask for at most 8 digits, so v never exceeds 0xffffffff and cannot wrap; for example
  // "1d4c0" gives 120000. Signs, blanks and a 0x prefix are refused.
  if (s.empty() || s.size() > maxDigits) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// Escapes only backslash and double quote, the two escapes QuotedItem accepts, so the quoted form
// reads back unchanged. A line break would go out as it is, which is why AppendValue quotes only
// text without CR, LF or NUL.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The lines of the text, with their numbers, the CRs before LF removed (a
// file that went through two CRLF conversions has two).
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") text_.remove_prefix(3);  // UTF-8 BOM
  }
  // Yields the text up to the next LF or the end. pos_ moves past the LF, so a final LF gives no
  // extra empty line, and a last line without LF is still returned. Number() is then the 1-based
  // number of the line just returned.
  bool Next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(pos_, end - pos_);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = end + 1;
    ++number_;
    return true;
  }
  int Number() const { return number_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int number_ = 0;
};

// Run moves tree_ and pending_ out, so each Parser serves one Run.
class Parser {
 public:
  Parser(std::string_view text, std::string_view source) : lines_(text), source_(source) {}

  // Blank lines before the header are skipped, and the header must match exactly, case included,
  // once trimmed. After it, lines are dispatched on their first non-blank character; the first
  // error ends the parse, so no partial tree is returned.
  Result<RegistryTree> Run() {
    std::string_view line;
    bool sawHeader = false;
    while (lines_.Next(line)) {
      std::string_view t = TrimLeft(TrimRight(line));
      if (!sawHeader) {
        if (t.empty()) continue;
        if (t != kRegFileHeader) return Bad("expected \"" + std::string(kRegFileHeader) + "\"");
        sawHeader = true;
        continue;
      }
      if (t.empty()) continue;
      // Comment lines are recognized after trimming, but the untrimmed line is kept, so
      // indentation survives a rewrite.
      if (t.front() == ';') {
        // Kept as written, less what ends the line: a CR left there would
        // go before the LF of the next write and be gone after it.
        std::string_view comment = line.substr(0, line.find_last_not_of(" \t\r") + 1);
        pending_.emplace_back(comment);
        continue;
      }
      // '[' opens a key line and '"' or '@' a value line; anything else, such as a bare word, is
      // an error naming this line.
      Status s = t.front() == '[' ? KeyLine(t) : (t.front() == '"' || t.front() == '@') ? ValueLine(t) : Status(Bad("expected a [key], a value or a ; comment"));
      if (!s) return s.error();
    }
    // Reaching here without the header line means the text held nothing.
    if (!sawKey_) {
      // With no key seen, every comment belongs to the top of the file. A moved-from vector is in
      // an unspecified state, hence the clear before pending_ is moved again.
      tree_.fileComments = std::move(pending_);
      pending_.clear();
    }
    tree_.endComments = std::move(pending_);
    return std::move(tree_);
  }

 private:
  // This form reports the line just read; the other lets a multi-line hex value name its first
  // line.
  Error Bad(const std::string& what) const { return Bad(what, lines_.Number()); }
  Error Bad(const std::string& what, int line) const {
    return MakeError(EINVAL, std::string(source_) + ":" + std::to_string(line) + ": " + what);
  }

  // The path between the brackets is checked before anything changes. For [-path] the key and
  // everything below it go, and key_ becomes null so that values under it are refused. Comments
  // read before a deletion stay pending for whatever comes next.
  Status KeyLine(std::string_view t) {
    if (t.back() != ']') return Bad("key header does not end with ']'");
    std::string_view path = t.substr(1, t.size() - 2);
    bool remove = !path.empty() && path.front() == '-';
    if (remove) path.remove_prefix(1);
    if (Status s = CheckKeyPath(path); !s) return Bad(s.error().text);
    if (remove) {
      tree_.RemoveKeyTree(path);
      key_ = nullptr;
      deletedKey_ = true;
      return {};
    }
    // Comments above the first key describe the file and stay at its top
    // whatever happens to that key.
    if (!sawKey_) tree_.fileComments = std::move(pending_);
    sawKey_ = true;
    // A key named twice merges into its first place, as an import would.
    key_ = &tree_.EnsureKey(path);
    // Pending comments are appended, so a key named twice keeps the comments from both places.
    key_->comments.insert(key_->comments.end(), pending_.begin(), pending_.end());
    pending_.clear();
    deletedKey_ = false;
    return {};
  }

  // A quoted item starting at s[0] == '"'; advances s past it.
  Result<std::string> QuotedItem(std::string_view& s) {
    std::string out;
    for (size_t i = 1; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        s.remove_prefix(i + 1);
        return out;
      }
      if (c == '\\') {
        if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) {
          return Bad("a backslash inside quotes must be written \\\\");
        }
        c = s[++i];
      }
      out += c;
    }
    return Bad("closing quote missing");
  }

  Status ValueLine(std::string_view t) {
    // Kept because a hex list may continue over further lines, after which Number() points at the
    // last of them.
    int first = lines_.Number();
    // Values need a current key; deletedKey_ only picks the message.
    if (!key_) {
      return Bad(deletedKey_ ? "value under a [-key] deletion" : "value before the first [key]");
    }
    std::string name;
    // '@' stands for the default value, whose name stays empty.
    if (t.front() == '@') {
      t.remove_prefix(1);
    } else {
      auto q = QuotedItem(t);
      if (!q) return q.error();
      name = std::move(q.value());
    }
    // A CR or NUL can still reach a quoted name from the middle of a line. The check refuses it,
    // so the name can be written back between quotes.
    if (Status s = CheckValueName(name); !s) return Bad(s.error().text);
    t = TrimLeft(t);
    if (t.empty() || t.front() != '=') return Bad("'=' missing after the value name");
    t = TrimLeft(t.substr(1));

    std::optional<RegValue> value;
    // name=- removes the value when present and is silently ignored when it is missing; comments
    // above such a line are dropped.
    if (t == "-") {
      auto it = std::find_if(key_->values.begin(), key_->values.end(),
                             [&](const RegValueEntry& v) { return EqualsNoCase(v.name, name); });
      if (it != key_->values.end()) key_->values.erase(it);
      pending_.clear();
      return {};
    }
    if (!t.empty() && t.front() == '"') {
      auto q = QuotedItem(t);
      if (!q) return q.error();
      // Only blanks may follow the closing quote.
      if (!TrimLeft(t).empty()) return Bad("text after the closing quote");
      value = RegValue::String(std::move(q.value()));
      // Such text goes back into the file as hex(1), which holds UTF-16:
      // taken in as it is, it would be written back empty.
      if (!CheckValue(*value)) return Bad("text holding a NUL or a carriage return must be UTF-8");
    } else if (StartsWithNoCase(t, "dword:")) {
      // The digits follow dword: directly. dword:1 reads as 1 and is written back as
      // dword:00000001.
      auto d = ParseHexNumber(t.substr(6), 8);
      if (!d) return Bad("dword: wants 1 to 8 hex digits");
      value = RegValue::Dword(*d);
    } else if (StartsWithNoCase(t, "hex")) {
      auto v = HexValue(t, first);
      if (!v) return v.error();
      value = std::move(v.value());
    } else {
      return Bad("unknown value type (\"text\", dword:, hex: or hex(n): expected)");
    }
    RegValueEntry& entry = tree_.PutValue(*key_, name, *value);
    entry.comments.insert(entry.comments.end(), pending_.begin(), pending_.end());
    pending_.clear();
    return {};
  }

  Result<RegValue> HexValue(std::string_view t, int first) {
    // Plain hex: means type 3, REG_BINARY. hex(n): gives type n, with n read in hex, so hex(b) is
    // 11.
    uint32_t type = 3;
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) return Bad("':' missing after hex");
    // For hex(2): the tag is "(2)"; for hex: it is empty.
    std::string_view tag = t.substr(3, colon - 3);
    if (!tag.empty()) {
      if (tag.size() < 3 || tag.front() != '(' || tag.back() != ')') return Bad("hex type must be written hex(n)");
      auto n = ParseHexNumber(tag.substr(1, tag.size() - 2), 8);
      if (!n) return Bad("hex type must be written hex(n)");
      type = *n;
    }
    // The list may go on over several lines, each but the last ending in '\'.
    std::string list(TrimRight(t.substr(colon + 1)));
    // Each continuation line is trimmed and appended once the '\' is removed, so the comma that
    // ended the previous line keeps the items apart.
    while (!list.empty() && list.back() == '\\') {
      list.pop_back();
      std::string_view next;
      if (!lines_.Next(next)) return Bad("hex list continues past the end of the file");
      list += TrimLeft(TrimRight(next));
    }
    std::string bytes;
    std::string_view rest(list);
    // Items are split at commas, and blanks around each are ignored. An empty item or one of more
    // than two digits is an error, and a trailing comma is refused rather than read as an empty
    // last byte. Example: "61, 0,ff" gives the bytes 61 00 ff.
    while (!TrimLeft(rest).empty()) {
      size_t comma = rest.find(',');
      std::string_view item = TrimLeft(TrimRight(rest.substr(0, comma)));
      auto b = ParseHexNumber(item, 2);
      if (!b) return Bad("bad byte \"" + std::string(item) + "\" in hex list", first);
      bytes += static_cast<char>(*b);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
      if (TrimLeft(rest).empty()) return Bad("hex list ends with ','", first);
    }
    return DecodeTyped(type, bytes, first);
  }

  // Types 1, 2, 4 and 7 become Sz, ExpandSz, Dword and MultiSz. Any other number, 3 included,
  // stays as raw bytes under its own type, so an unknown type is written back as it was read.
  Result<RegValue> DecodeTyped(uint32_t type, const std::string& bytes, int first) {
    auto text = [&](std::string_view units) -> Result<std::string> {
      if (units.size() % 2 != 0) return Bad("UTF-16 text with an odd number of bytes", first);
      auto s = Utf16LeToUtf8(units);
      if (!s) return Bad(s.error().text, first);
      return s;
    };
    // Drops one trailing NUL unit when present; text without one is taken as it is.
    auto dropTerminator = [](std::string_view units) {
      if (units.size() >= 2 && units[units.size() - 2] == 0 && units.back() == 0) units.remove_suffix(2);
      return units;
    };
    switch (type) {
      case 1:
      case 2: {
        auto s = text(dropTerminator(bytes));
        if (!s) return s.error();
        return type == 1 ? RegValue::String(std::move(s.value())) : RegValue::Expand(std::move(s.value()));
      }
      case 4: {
        // Little-endian: the bytes c0,d4,01,00 give 0x0001d4c0. Such a value is written back in
        // the dword: form.
        if (bytes.size() != 4) return Bad("hex(4) wants 4 bytes", first);
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        return RegValue::Dword(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
      }
      case 7: {
        // Each item ends with a NUL unit and the list with one more.
        std::string_view units = dropTerminator(bytes);
        if (units.size() % 2 != 0) return Bad("UTF-16 text with an odd number of bytes", first);
        std::vector<std::string> items;
        size_t start = 0;
        // NUL units are looked for only at even offsets. Example: 61,00,00,00,00,00 loses its last
        // NUL unit to dropTerminator, leaving 61 00 00 00. The unit at 2 is NUL, which gives the
        // item "a", and start reaches the end, so the list is ["a"]. A lone 00,00 gives an empty
        // list.
        for (size_t i = 0; i + 1 < units.size(); i += 2) {
          if (units[i] == 0 && units[i + 1] == 0) {
            auto s = text(units.substr(start, i - start));
            if (!s) return s.error();
            items.push_back(std::move(s.value()));
            start = i + 2;
          }
        }
        if (start < units.size()) {  // a last item written without its NUL
          auto s = text(units.substr(start));
          if (!s) return s.error();
          items.push_back(std::move(s.value()));
        }
        return RegValue::Multi(std::move(items));
      }
      default:
        // Any type number is kept as it is, with the bytes untouched.
        return RegValue::Raw(std::vector<uint8_t>(bytes.begin(), bytes.end()), static_cast<RegType>(type));
    }
  }

  LineReader lines_;
  std::string_view source_;
  RegistryTree tree_;
  // The key that value lines go into; null before the first key and after a [-key] line.
  RegKeyEntry* key_ = nullptr;
  bool deletedKey_ = false;
  // Set by the first key line that is not a deletion; until then comments belong to the top of the
  // file.
  bool sawKey_ = false;
  std::vector<std::string> pending_;  // comments waiting for what follows
};

// name=hex(n):xx,xx,... wrapped at regedit's width.
void AppendHex(std::string& out, const std::string& lead, std::string_view bytes) {
  // The bytes go out as lower-case hex pairs, separated by commas.
  std::string line = lead;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char item[4];
    std::snprintf(item, sizeof item, "%02x", static_cast<unsigned char>(bytes[i]));
    bool last = i + 1 == bytes.size();
    std::string piece = std::string(item) + (last ? "" : ",");
    // Room for the piece and, unless it is the last, the '\' of a break.
    if (line.size() > 2 && line.size() + piece.size() + (last ? 0 : 1) > kHexLineWidth) {
      out += line + "\\\n";
      line = "  ";
    }
    line += piece;
  }
  // With no bytes the line is only the lead, such as "@=hex:", which parses back to an empty list.
  out += line + "\n";
}

std::string Utf16Of(std::string_view text) {
  auto u = Utf8ToUtf16Le(text);
  // CheckValue let only convertible text into the tree.
  return u ? u.value() : std::string();
}

// The value's comments come first, then the value in a form that ValueLine reads back to an equal
// value.
void AppendValue(std::string& out, const RegValueEntry& v) {
  for (const std::string& c : v.comments) out += c + "\n";
  std::string lead = v.name.empty() ? "@=" : Quote(v.name) + "=";
  // The UTF-16 NUL unit that ends each string in hex(1), hex(2) and hex(7).
  const std::string terminator(2, '\0');
  switch (v.value.type) {
    case RegType::Sz:
      // Text with CR, LF or NUL cannot stand between quotes on one line, so it goes out as hex(1),
      // which is read back as Sz.
      if (v.value.text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) {
        out += lead + Quote(v.value.text) + "\n";
      } else {
        AppendHex(out, lead + "hex(1):", Utf16Of(v.value.text) + terminator);
      }
      return;
    case RegType::ExpandSz:
      AppendHex(out, lead + "hex(2):", Utf16Of(v.value.text) + terminator);
      return;
    case RegType::MultiSz: {
      std::string units;
      // Each item gets its terminator and the list one more: ["a"] becomes 61,00,00,00,00,00.
      for (const std::string& item : v.value.multi) units += Utf16Of(item) + terminator;
      AppendHex(out, lead + "hex(7):", units + terminator);
      return;
    }
    case RegType::Dword: {
      char d[16];
      // Always eight digits, the most that ParseHexNumber takes after dword:.
      std::snprintf(d, sizeof d, "%08x", v.value.dword);
      out += lead + "dword:" + d + "\n";
      return;
    }
    // Plain hex: is read back as type 3.
    case RegType::Binary:
      AppendHex(out, lead + "hex:", std::string(v.value.bytes.begin(), v.value.bytes.end()));
      return;
    default: {
      char tag[24];
      // The type number in hex, as HexValue reads it back.
      std::snprintf(tag, sizeof tag, "hex(%x):", static_cast<unsigned>(v.value.type));
      AppendHex(out, lead + tag, std::string(v.value.bytes.begin(), v.value.bytes.end()));
      return;
    }
  }
}

}  // namespace

Result<std::string> Utf8ToUtf16Le(std::string_view utf8) { return Convert("UTF-16LE", "UTF-8", utf8, 2); }
Result<std::string> Utf16LeToUtf8(std::string_view utf16) { return Convert("UTF-8", "UTF-16LE", utf16, 2); }

Result<RegistryTree> ParseRegText(std::string_view text, std::string_view source) {
  return Parser(text, source).Run();
}

// The header and a blank line come first, then the file comments followed by a blank line when
// there are any. Each key follows with its comments, its values and a closing blank line, and last
// come the comments that followed the last key or value.
std::string FormatRegText(const RegistryTree& tree) {
  std::string out = std::string(kRegFileHeader) + "\n\n";
  if (!tree.fileComments.empty()) {
    for (const std::string& c : tree.fileComments) out += c + "\n";
    out += "\n";
  }
  for (const RegKeyEntry& k : tree.Keys()) {
    for (const std::string& c : k.comments) out += c + "\n";
    out += "[" + k.path + "]\n";
    for (const RegValueEntry& v : k.values) AppendValue(out, v);
    out += "\n";
  }
  for (const std::string& c : tree.endComments) out += c + "\n";
  return out;
}

}  // namespace zr
