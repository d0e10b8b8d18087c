#include "console/IniWriter.h"

namespace zr::console {

void IniWriter::Comment(std::string_view text) {
  text_ += "; ";
  text_ += text;
  text_ += '\n';
}

void IniWriter::Section(std::string_view name) {
  if (!text_.empty()) text_ += '\n';  // a blank line between sections, for the reader's eye
  text_ += '[';
  text_ += name;
  text_ += "]\n";
}

void IniWriter::Key(std::string_view key, std::string_view value) {
  text_ += key;
  text_ += '=';
  text_ += value;
  text_ += '\n';
}

}  // namespace zr::console
