// The registry held in memory: keys in the order they were first written,
// each with its values in the order they were first written, and the
// comment lines of a hand-edited file attached to what follows them. It is
// what the registry file parses into and is written from, the scratch copy
// an Update changes, and the body of FakeRegistry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/Registry.h"

namespace zr {

struct RegValueEntry {
  std::string name;                   // as first written; "" = default value
  RegValue value;
  std::vector<std::string> comments;  // ';' lines standing before the value
};

struct RegKeyEntry {
  std::string path;                   // as first written
  std::vector<RegValueEntry> values;
  std::vector<std::string> comments;  // ';' lines standing before the header
};

// ASCII case-insensitive equality, the way key and value names compare.
bool EqualsNoCase(std::string_view a, std::string_view b);
// True when path is key or lies below it.
bool IsAtOrBelow(std::string_view path, std::string_view key);

// EINVAL when path is no key path the file can hold (see Registry.h).
Status CheckKeyPath(std::string_view path);
Status CheckValueName(std::string_view name);
// EINVAL when the value cannot be written (text for a UTF-16 form that is no
// UTF-8, a multi-string item holding a NUL).
Status CheckValue(const RegValue& value);

class RegistryTree : public Registry {
 public:
  RegistryTree() = default;
  RegistryTree(const RegistryTree&) = default;
  RegistryTree& operator=(const RegistryTree&) = default;

  Result<RegValue> GetValue(std::string_view key, std::string_view name) override;
  Status SetValue(std::string_view key, std::string_view name, const RegValue& value) override;
  Status DeleteValue(std::string_view key, std::string_view name) override;
  Status DeleteKey(std::string_view key) override;
  Status CreateKey(std::string_view key) override;
  bool KeyExists(std::string_view key) override;
  Status Update(const std::function<Status(Registry&)>& fn) override;

  const std::vector<RegKeyEntry>& Keys() const { return keys_; }
  bool Empty() const { return keys_.empty() && fileComments.empty() && endComments.empty(); }

  // Building blocks of the parser (paths already checked).
  RegKeyEntry& EnsureKey(std::string_view path);
  // Removes key and everything below it; false when nothing was there.
  bool RemoveKeyTree(std::string_view path);
  // Sets or replaces a value, keeping the spelling and place of the name.
  RegValueEntry& PutValue(RegKeyEntry& key, std::string_view name, const RegValue& value);

  std::vector<std::string> fileComments;  // before the first key
  std::vector<std::string> endComments;   // after the last value

 private:
  RegKeyEntry* FindKey(std::string_view path);

  std::vector<RegKeyEntry> keys_;
};

}  // namespace zr
