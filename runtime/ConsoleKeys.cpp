/*
 * Builds the per-line and per-level key names of the catalogue and reads its numbers through one
 * of four IniFile readers, widening each result to int64 so signed and unsigned readers share one
 * signature.
 */
#include "runtime/ConsoleKeys.h"

namespace zr::ini {

std::string LineKey(const char* base, int line) {
  return line <= 1 ? std::string(base) : NumberedKey(base, line);
}

std::string NumberedKey(const char* base, int n) { return std::string(base) + std::to_string(n); }

std::string LeavelScaleKey(int level) { return "Leavel" + std::to_string(level) + "Scale"; }

int64_t ReadNumber(const IniFile& ini, const char* section, const std::string& key, Reader reader,
                   int64_t fallback) {
  int64_t value = 0;
  switch (reader) {
    case Reader::Int: {
      int32_t v = 0;
      if (ini.GetInt(section, key, v)) value = v;
      break;
    }
    case Reader::UInt: {
      uint32_t v = 0;
      if (ini.GetUInt(section, key, v)) value = v;
      break;
    }
    case Reader::IntOrZero:
      value = ini.GetIntOrZero(section, key);
      break;
    case Reader::UIntOrZero:
      value = ini.GetUIntOrZero(section, key);
      break;
  }
  // Zero means not configured whatever the reader: a missing key, text without digits or "0" all
  // give fallback, so a configured 0 cannot be told apart.
  return value == 0 ? fallback : value;
}

int64_t ReadNumber(const IniFile& ini, const NumberSetting& setting) {
  return ReadNumber(ini, setting.section, setting.key, setting.reader, setting.fallback);
}

}  // namespace zr::ini
