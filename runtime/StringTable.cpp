/*
 * Chooses the message language and looks up texts by id. An override set through SetUserLanguage
 * wins. Otherwise the environment is read once on first use and cached for the life of the
 * process. Load then scans the entries in order, and the first entry with a matching id supplies
 * the text.
 */
#include "runtime/StringTable.h"

#include <cstdlib>
#include <cstring>
#include <optional>

namespace zr {

namespace {
std::optional<Language> g_override;

Language FromEnvironment() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    // The first non-empty variable decides even when it is not Chinese: LC_ALL=C with LANG=zh_CN
    // gives English.
    if (v && *v) return std::strncmp(v, "zh", 2) == 0 ? Language::Chinese : Language::English;
  }
  return Language::English;
}
}  // namespace

Language UserLanguage() {
  if (g_override) return *g_override;
  static const Language fromEnv = FromEnvironment();
  return fromEnv;
}

void SetUserLanguage(Language language) { g_override = language; }
void ResetUserLanguage() { g_override.reset(); }

const char* StringTable::Load(int id) const { return Load(id, UserLanguage()); }

const char* StringTable::Load(int id, Language language) const {
  // Linear scan, so a duplicate id shadows every later entry that has the same id.
  for (const StringEntry& e : entries_) {
    if (e.id == id) return language == Language::Chinese ? e.chinese : e.english;
  }
  return "";
}

}  // namespace zr
