// The console's ini files ("ZRCtrl.ini", "DHCP.ini", "QosBWAD.ini"), read
// exactly as the console's own reader parses them: sections and entries in
// file order, duplicates kept (the first answers), lines that are no
// key=value pair kept as notes, everything before the first header in the
// pseudo-section "[note]", which no lookup finds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/StringTable.h"

namespace zr {

struct IniEntry {
  std::string key;
  std::string value;
  bool isNote = false;
};

struct IniSection {
  std::string name;
  std::vector<IniEntry> entries;
};

class IniFile {
 public:
  // The console's path field holds 255 characters. A longer path is kept
  // whole but never opened: cutting it would open some other file.
  static constexpr size_t kMaxPath = 255;
  // A console ini file is a few kilobytes; reading stops beyond this (Load
  // fails, the lines read so far stay parsed).
  static constexpr size_t kMaxFileSize = 16u << 20;

  void SetPath(const std::string& path);
  const std::string& Path() const { return path_; }
  // False when the file cannot be opened (or its path is longer than
  // kMaxPath, or names no regular file: a FIFO or a device could block or
  // never end): the sections stay as they were. False also when reading
  // fails part way: the lines read so far are parsed. A NUL byte ends its
  // line's text, as it ends a C string.
  bool Load();
  // Parses content as Load parses the file's (the sections are replaced).
  void LoadText(std::string_view content);

  int FindSection(const std::string& name) const;
  int FindKey(int section, const std::string& key) const;
  std::string GetString(const std::string& section, const std::string& key) const;
  bool GetValue(const std::string& section, const std::string& key, std::string& value) const;
  bool GetInt(const std::string& section, const std::string& key, int32_t& number) const;
  bool GetUInt(const std::string& section, const std::string& key, uint32_t& number) const;
  int32_t GetIntOrZero(const std::string& section, const std::string& key) const;
  uint32_t GetUIntOrZero(const std::string& section, const std::string& key) const;
  bool GetBool(const std::string& section, const std::string& key) const;

  const std::vector<IniSection>& Sections() const { return sections_; }

 private:
  std::string path_;
  std::vector<IniSection> sections_;
};

// Conversions of the reader: a signed or unsigned decimal prefix after
// leading white space (no digits gives 0; unsigned negates modulo 2^32).
int32_t IniToInt(const std::string& text);
uint32_t IniToUInt(const std::string& text);

// The registry value "inipath" (the console's ini file), read from
// ProcessRegistry(); false when the key or the value is missing, empty, not
// text, or longer than the console's 260-byte buffer holds (kIniPathMax),
// and then path is unchanged.
inline constexpr size_t kIniPathMax = 259;
bool ReadIniPath(std::string& path);
// The console directory: inipath up to and including its last '/' or '\'
// ("" on failure or when there is none).
std::string GetConsoleDir();
// The same split applied to any path.
std::string DirectoryOf(const std::string& path);

// The NAT's reader of the console ini file: Open finds it through the
// registry, lets the engine refresh its session time-outs, and loads it.
class ConsoleConfig : public IniFile {
 public:
  // strings holds messages 102 and 129 (the NAT's table).
  explicit ConsoleConfig(const StringTable& strings) : strings_(&strings) {}
  // Called between finding the file and loading it (the NAT re-reads its
  // registry time-outs here).
  void SetBeforeLoadHook(std::function<void()> hook) { beforeLoad_ = std::move(hook); }
  // Logs message 102 (no inipath) or 129 (load failed), each subject to the
  // log's repeat suppression, and returns false in those cases.
  bool Open();

 private:
  const StringTable* strings_;
  std::function<void()> beforeLoad_;
};

}  // namespace zr
