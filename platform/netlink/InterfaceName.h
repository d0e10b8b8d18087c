// Interface names as the kernel accepts them. Header-only, so every layer
// that turns a name into a path or a command argument (sysfs, resolv files,
// iptables text) checks it the same way without linking rtnetlink.
#pragma once

#include <string_view>

namespace zr {

// 1 to 15 bytes (IFNAMSIZ - 1); no '/', ':', white space, quote, control
// or non-ASCII byte; not "." or ".."; not starting with '-' (it would read
// as an option on a command line).
inline bool ValidInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == ".." || name[0] == '-') return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '/' || c == ':' || c == '"' || c == '\'' || c == '\\' || c == '#')
      return false;
  }
  return true;
}

}  // namespace zr
