// Writes the console's ini files ("ZRCtrl.ini", "DHCP.ini", "QosBWAD.ini")
// in the syntax runtime/IniFile.h reads: "[Section]" headers and "key=value"
// lines, in the order given, LF line ends. Values are taken as they stand:
// the caller keeps line breaks and surrounding blanks out of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zr::console {

class IniWriter {
 public:
  void Comment(std::string_view text);  // "; text"
  void Section(std::string_view name);
  void Key(std::string_view key, std::string_view value);
  void Key(std::string_view key, const char* value) { Key(key, std::string_view(value)); }
  void Key(std::string_view key, uint32_t value) { Key(key, std::to_string(value)); }
  void Key(std::string_view key, int32_t value) { Key(key, std::to_string(value)); }
  void Key(std::string_view key, bool value) { Key(key, value ? "true" : "false"); }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace zr::console
