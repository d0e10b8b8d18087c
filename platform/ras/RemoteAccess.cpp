/*
 * Checks entry names: 1 to 64 letters, digits, '.', '_' or '-', not starting with '.' or '-'.
 */
#include "platform/ras/RemoteAccess.h"

#include <cctype>

namespace zr {

bool ValidEntryName(std::string_view s) {
  if (s.empty() || s.size() > 64 || s[0] == '.' || s[0] == '-') return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace zr
