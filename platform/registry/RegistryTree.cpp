/*
 * Keeps the registry as a list of keys in first-written order, each holding its values in order,
 * and applies the Registry operations to it in memory; RegistryFile parses the file into this
 * tree, runs changes on it and formats it back. Keys are stored flat under their full paths:
 * EnsureKey adds no parent entries, and KeyExists counts a key as present when any stored key lies
 * at or below it. GetValue, SetValue, DeleteValue, DeleteKey, CreateKey and KeyExists check the
 * key path first, and SetValue also checks the name and value before changing anything, so a
 * refused call leaves the tree as it was.
 */
#include "platform/registry/RegistryTree.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/registry/RegText.h"

namespace zr {

namespace {

// A valid path's first component must equal one of these, ignoring case.
constexpr std::array<std::string_view, 5> kHives = {
    "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT", "HKEY_USERS", "HKEY_CURRENT_CONFIG"};

// Folds only A to Z, so the bytes of UTF-8 text compare exactly and case is ignored for ASCII
// only.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The cast keeps bytes 0x80 and up, which UTF-8 uses, from counting as control characters where
// char is signed.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool IsHive(std::string_view path) {
  return std::any_of(kHives.begin(), kHives.end(), [&](std::string_view h) { return EqualsNoCase(h, path); });
}

Error NoKey(std::string_view key) { return MakeError(ENOENT, "no registry key " + std::string(key)); }

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// True when path is key itself or lies below it. The key must be followed by a backslash, so
// HKEY_USERS\AB is not below HKEY_USERS\A.
bool IsAtOrBelow(std::string_view path, std::string_view key) {
  if (path.size() < key.size() || !EqualsNoCase(path.substr(0, key.size()), key)) return false;
  return path.size() == key.size() || path[key.size()] == '\\';
}

Status CheckKeyPath(std::string_view path) {
  auto bad = [&](const char* why) { return MakeError(EINVAL, "bad registry key \"" + std::string(path) + "\": " + why); };
  if (path.empty()) return bad("empty");
  if (HasControl(path)) return bad("control character");
  // A leading or trailing backslash, or two in a row, would make an empty component.
  if (path.front() == '\\' || path.back() == '\\' || path.find("\\\\") != std::string_view::npos) {
    return bad("empty component");
  }
  // For a bare hive, find gives npos and the whole path is tested.
  if (!IsHive(path.substr(0, path.find('\\')))) return bad("does not start with a HKEY_ hive");
  return {};
}

// The empty name is allowed; it is the default value.
Status CheckValueName(std::string_view name) {
  // A name is one quoted item on one line of the file.
  if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return MakeError(EINVAL, "bad registry value name: line break or NUL");
  }
  return {};
}

// Refuses only what the writer could not put back: text that must go out as UTF-16 and is not
// valid UTF-8, and multi-string items holding a NUL, which the hex(7) form would split into two
// items. Dword and raw types need no check.
Status CheckValue(const RegValue& value) {
  auto utf8 = [](const std::string& s) -> Status {
    auto converted = Utf8ToUtf16Le(s);
    if (!converted) return converted.error();
    return {};
  };
  switch (value.type) {
    case RegType::Sz:
      // Text that cannot stand between quotes on one line is written as
      // hex(1), which needs UTF-8 to become UTF-16.
      if (value.text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return utf8(value.text);
      return {};
    case RegType::ExpandSz:
      return utf8(value.text);
    case RegType::MultiSz:
      for (const std::string& item : value.multi) {
        if (item.find('\0') != std::string::npos) return MakeError(EINVAL, "multi-string item holds a NUL");
        Status s = utf8(item);
        if (!s) return s;
      }
      return {};
    case RegType::Dword:
      return {};
    default:
      return {};
  }
}

// Linear search in which the first case-insensitive match wins; EnsureKey keeps paths unique,
// ignoring case.
RegKeyEntry* RegistryTree::FindKey(std::string_view path) {
  for (RegKeyEntry& k : keys_) {
    if (EqualsNoCase(k.path, path)) return &k;
  }
  return nullptr;
}

// A new key goes at the end with the spelling given here; an existing one keeps its first
// spelling, its position and its comments.
RegKeyEntry& RegistryTree::EnsureKey(std::string_view path) {
  if (RegKeyEntry* k = FindKey(path)) return *k;
  keys_.push_back(RegKeyEntry{std::string(path), {}, {}});
  return keys_.back();
}

// remove_if keeps the remaining keys in their order. The result tells whether anything matched,
// which DeleteKey turns into ENOENT.
bool RegistryTree::RemoveKeyTree(std::string_view path) {
  auto removed = std::remove_if(keys_.begin(), keys_.end(),
                                [&](const RegKeyEntry& k) { return IsAtOrBelow(k.path, path); });
  bool any = removed != keys_.end();
  keys_.erase(removed, keys_.end());
  return any;
}

// An existing value is replaced in place, keeping its position, its name's spelling and its
// comments; a new one is appended.
RegValueEntry& RegistryTree::PutValue(RegKeyEntry& key, std::string_view name, const RegValue& value) {
  for (RegValueEntry& v : key.values) {
    if (EqualsNoCase(v.name, name)) {
      v.value = value;
      return v;
    }
  }
  key.values.push_back(RegValueEntry{std::string(name), value, {}});
  return key.values.back();
}

// Only a stored key is found here, so a key that exists only through its sub-keys yields ENOENT.
Result<RegValue> RegistryTree::GetValue(std::string_view key, std::string_view name) {
  if (Status s = CheckKeyPath(key); !s) return s.error();
  RegKeyEntry* k = FindKey(key);
  if (!k) return NoKey(key);
  for (const RegValueEntry& v : k->values) {
    if (EqualsNoCase(v.name, name)) return v.value;
  }
  return MakeError(ENOENT, "no registry value \"" + std::string(name) + "\" in " + std::string(key));
}

Status RegistryTree::SetValue(std::string_view key, std::string_view name, const RegValue& value) {
  if (Status s = CheckKeyPath(key); !s) return s;
  if (Status s = CheckValueName(name); !s) return s;
  if (Status s = CheckValue(value); !s) return s;
  PutValue(EnsureKey(key), name, value);
  return {};
}

Status RegistryTree::DeleteValue(std::string_view key, std::string_view name) {
  if (Status s = CheckKeyPath(key); !s) return s;
  RegKeyEntry* k = FindKey(key);
  if (!k) return NoKey(key);
  auto it = std::find_if(k->values.begin(), k->values.end(),
                         [&](const RegValueEntry& v) { return EqualsNoCase(v.name, name); });
  if (it == k->values.end()) {
    return MakeError(ENOENT, "no registry value \"" + std::string(name) + "\" in " + std::string(key));
  }
  k->values.erase(it);
  return {};
}

// A key present only through its sub-keys is deleted by removing those sub-keys.
Status RegistryTree::DeleteKey(std::string_view key) {
  if (Status s = CheckKeyPath(key); !s) return s;
  if (IsHive(key)) return MakeError(EINVAL, "a hive cannot be deleted: " + std::string(key));
  if (!RemoveKeyTree(key)) return NoKey(key);
  return {};
}

// Does nothing for a key already present.
Status RegistryTree::CreateKey(std::string_view key) {
  if (Status s = CheckKeyPath(key); !s) return s;
  EnsureKey(key);
  return {};
}

// A malformed path is reported as missing, not as an error.
bool RegistryTree::KeyExists(std::string_view key) {
  if (!CheckKeyPath(key)) return false;
  if (IsHive(key)) return true;
  return std::any_of(keys_.begin(), keys_.end(), [&](const RegKeyEntry& k) { return IsAtOrBelow(k.path, key); });
}

// fn works on a full copy, so a failure halfway through leaves this tree untouched; on success the
// copy replaces it.
Status RegistryTree::Update(const std::function<Status(Registry&)>& fn) {
  RegistryTree scratch(*this);
  Status s = fn(scratch);
  if (!s) return s;
  *this = std::move(scratch);
  return {};
}

}  // namespace zr
