// Messages shown to people come from a string table in the user's language:
// each program has an English and a Chinese text for every id, and Chinese
// is chosen when LC_ALL, LC_MESSAGES or LANG (the first one set) starts
// with "zh".
#pragma once

#include <span>
#include <string>

namespace zr {

struct StringEntry {
  int id;
  const char* english;
  const char* chinese;
};

enum class Language { English, Chinese };

// The language of the process environment, decided once.
Language UserLanguage();
// Overrides the language (tests); std::nullopt-like reset with Reset.
void SetUserLanguage(Language language);
void ResetUserLanguage();

class StringTable {
 public:
  explicit StringTable(std::span<const StringEntry> entries) : entries_(entries) {}
  // The text of id in the user's language; "" for an unknown id.
  const char* Load(int id) const;
  const char* Load(int id, Language language) const;

 private:
  std::span<const StringEntry> entries_;
};

}  // namespace zr
