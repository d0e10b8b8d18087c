/*
 * Reads the console's ini text into an ordered list of sections, the first always the
 * pseudo-section "[note]", and answers lookups from it. Load opens the path set by SetPath and
 * hands the file's text to LoadText, which splits lines and lets ParseLine append entries to the
 * current section. Every getter goes through GetString, which takes the first matching section and
 * the first matching key. ReadIniPath, GetConsoleDir and ConsoleConfig::Open locate the file
 * through the registry value "inipath".
 */
#include "runtime/IniFile.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/registry/FileIo.h"
#include "platform/registry/Registry.h"
#include "runtime/Logging.h"

namespace zr {

namespace {

// The six C-locale white-space characters; Trim and IsCSpace share them.
constexpr std::string_view kTrimSet = " \t\r\n\v\f";
constexpr const char* kNoteSection = "[note]";

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kTrimSet);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kTrimSet);
  return std::string(s.substr(b, e - b + 1));
}

bool IsCSpace(char c) { return kTrimSet.find(c) != std::string_view::npos; }

// One line as the console's reader sees it.
void ParseLine(std::string_view line, std::vector<IniSection>& sections, IniSection& current) {
  size_t open = line.find('[');
  size_t close = line.find(']');
  // A header needs '[' in the first column and the first ']' at index 2 or later, so "[]" is not
  // one; the name is what lies between, and text after ']' is dropped: "[NatCfg] x" gives NatCfg.
  if (open == 0 && close != std::string_view::npos && close >= 2) {
    // The finished section is pushed before the new one starts, which is why sections_[0] is
    // always "[note]".
    sections.push_back(std::move(current));
    current = IniSection{std::string(line.substr(1, close - 1)), {}};
    return;
  }
  size_t eq = line.find('=');
  // No '=', or '=' in the first column, keeps the whole untrimmed line as a note, so "=5" names no
  // key.
  if (eq == std::string_view::npos || eq == 0) {
    current.entries.push_back(IniEntry{std::string(line), {}, true});
    return;
  }
  // Only the first '=' splits: "a = b=c" gives key "a" and value "b=c".
  current.entries.push_back(IniEntry{Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), false});
}

// Leading white space, an optional sign and the decimal digits that follow;
// the magnitude saturates at 2^32 - 1 as the console's 32-bit conversions do.
struct DecimalPrefix {
  bool negative = false;
  uint64_t magnitude = 0;
  bool overflow = false;
};

DecimalPrefix ParseDecimal(const std::string& text) {
  DecimalPrefix d;
  size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) d.negative = text[i++] == '-';
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    d.magnitude = d.magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
    // Example: "99999999999" stops growing at 4294967295 with overflow set; the remaining digits
    // are still consumed.
    if (d.magnitude > 0xFFFFFFFFull) {
      d.overflow = true;
      d.magnitude = 0xFFFFFFFFull;
    }
  }
  return d;
}

}  // namespace

int32_t IniToInt(const std::string& text) {
  DecimalPrefix d = ParseDecimal(text);
  // "-5" gives -5, "-3000000000" INT32_MIN, "3000000000" INT32_MAX.
  if (d.negative) return d.magnitude >= 0x80000000ull ? INT32_MIN : -static_cast<int32_t>(d.magnitude);
  return d.magnitude > 0x7FFFFFFFull ? INT32_MAX : static_cast<int32_t>(d.magnitude);
}

uint32_t IniToUInt(const std::string& text) {
  DecimalPrefix d = ParseDecimal(text);
  // strtoul: out of range gives the maximum whatever the sign, a minus sign
  // negates modulo 2^32.
  if (d.overflow) return 0xFFFFFFFFu;
  uint32_t v = static_cast<uint32_t>(d.magnitude);
  // Example: "-1" gives 4294967295.
  return d.negative ? 0u - v : v;
}

void IniFile::SetPath(const std::string& path) { path_ = path; }

bool IniFile::Load() {
  if (path_.empty() || path_.size() > kMaxPath) return false;
  auto fd = OpenRegularFile(path_);
  if (!fd) return false;
  std::string content;
  Status read = ReadAll(fd.value(), kMaxFileSize, content);
  ::close(fd.value());
  LoadText(content);
  return read.ok();
}

void IniFile::LoadText(std::string_view content) {
  sections_.clear();
  IniSection current{kNoteSection, {}};
  std::string_view rest(content);
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // A '\r' is dropped only before a '\n'; one ending the last line stays, though Trim later
    // removes it from keys and values.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = line.substr(0, line.find('\0'));
    ParseLine(line, sections_, current);
  }
  sections_.push_back(std::move(current));
}

int IniFile::FindSection(const std::string& name) const {
  // Index 0 is "[note]" and is skipped; with duplicate names the first section wins.
  for (size_t i = 1; i < sections_.size(); ++i) {
    if (sections_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

int IniFile::FindKey(int section, const std::string& key) const {
  // Also rejects FindSection's -1, so a missing section reads as a missing key.
  if (section < 1 || static_cast<size_t>(section) >= sections_.size()) return -1;
  const std::vector<IniEntry>& entries = sections_[static_cast<size_t>(section)].entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

std::string IniFile::GetString(const std::string& section, const std::string& key) const {
  int s = FindSection(section);
  int k = FindKey(s, key);
  if (k < 0) return {};
  return sections_[static_cast<size_t>(s)].entries[static_cast<size_t>(k)].value;
}

bool IniFile::GetValue(const std::string& section, const std::string& key, std::string& value) const {
  std::string text = GetString(section, key);
  size_t b = 0;
  while (b < text.size() && IsCSpace(text[b])) ++b;
  // A missing key and an all-blank value both give false and leave value as it was.
  if (b == text.size()) return false;
  value = text.substr(b);
  return true;
}

bool IniFile::GetInt(const std::string& section, const std::string& key, int32_t& number) const {
  std::string text;
  if (!GetValue(section, key, text)) return false;
  number = IniToInt(text);
  return true;
}

bool IniFile::GetUInt(const std::string& section, const std::string& key, uint32_t& number) const {
  std::string text;
  if (!GetValue(section, key, text)) return false;
  number = IniToUInt(text);
  return true;
}

int32_t IniFile::GetIntOrZero(const std::string& section, const std::string& key) const {
  return IniToInt(GetString(section, key));
}

uint32_t IniFile::GetUIntOrZero(const std::string& section, const std::string& key) const {
  return IniToUInt(GetString(section, key));
}

bool IniFile::GetBool(const std::string& section, const std::string& key) const {
  std::string text = GetString(section, key);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The value is already trimmed; any other text, "1" included, is false.
  return text == "true" || text == "yes" || text == "ok";
}

bool ReadIniPath(std::string& path) {
  auto value = ProcessRegistry().GetValue(kConsoleKey, "inipath");
  if (!value) return false;
  if (value->type != RegType::Sz && value->type != RegType::ExpandSz) return false;
  // What the console's 260-byte buffer would have held as a C string.
  std::string text = value->text.substr(0, value->text.find('\0'));
  if (text.empty() || text.size() > kIniPathMax) return false;
  path = std::move(text);
  return true;
}

std::string DirectoryOf(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  // The separator stays: "/etc/zr/ZRCtrl.ini" gives "/etc/zr/".
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string GetConsoleDir() {
  std::string path;
  if (!ReadIniPath(path)) return {};
  return DirectoryOf(path);
}

bool ConsoleConfig::Open() {
  std::string path;
  if (!ReadIniPath(path)) {
    ZR_LOG(0, "%s", strings_->Load(102));
    return false;
  }
  // The hook runs only once inipath is found, and before the file is loaded.
  if (beforeLoad_) beforeLoad_();
  SetPath(path);
  if (!Load()) {
    ZR_LOG(0, "%s", strings_->Load(129));
    return false;
  }
  return true;
}

}  // namespace zr
