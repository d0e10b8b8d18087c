#include "dialer/DialConfig.h"

#include <optional>

#include "platform/registry/Registry.h"

namespace zr::dial {

namespace {

constexpr const char* kSlotValueNames[kSlotCount] = {"dial0", "dial1", "dial2", "dial3"};

// A value that is missing reads as nothing; any other failure is the key's.
Result<std::optional<RegValue>> OptionalValue(Registry& r, std::string_view key, std::string_view name) {
  auto v = r.GetValue(key, name);
  if (v) return std::optional<RegValue>(std::move(*v));
  if (v.error().code == ENOENT) return std::optional<RegValue>();
  return v.error();
}

bool IsText(const RegValue& v) { return v.type == RegType::Sz || v.type == RegType::ExpandSz; }

// "AutoDial" is read as 4 bytes: a DWORD, or the first four bytes of a
// value stored in another binary form.
uint32_t FourBytes(const RegValue& v) {
  if (v.type == RegType::Dword) return v.dword;
  if (!IsText(v) && v.type != RegType::MultiSz && v.bytes.size() >= 4) {
    return v.bytes[0] | v.bytes[1] << 8 | v.bytes[2] << 16 | static_cast<uint32_t>(v.bytes[3]) << 24;
  }
  return 0;
}

}  // namespace

std::string EntryKeyPath(const std::string& entry) { return std::string(kDialKey) + "\\" + entry; }

Status ReadDialConfig(Registry& registry, DialConfig& config) {
  DialConfig read;
  // One update: the key is created when missing, and every value comes from
  // the same version of the registry (nothing is written when the key is
  // already there).
  Status s = registry.Update([&](Registry& r) -> Status {
    if (Status created = r.CreateKey(kDialKey); !created) return created;
    auto autoDial = OptionalValue(r, kDialKey, "AutoDial");
    if (!autoDial) return autoDial.error();
    read.autoDial = *autoDial && FourBytes(**autoDial) != 0;
    for (int i = 0; i < kSlotCount; ++i) {
      auto name = OptionalValue(r, kDialKey, kSlotValueNames[i]);
      if (!name) return name.error();
      // A value of another type names no entry.
      if (*name && IsText(**name)) read.slots[i] = (*name)->text;
    }
    return {};
  });
  if (!s) return s;
  config = std::move(read);
  return {};
}

Result<EncipheredCredentials> ReadEntryCredentials(Registry& registry, const std::string& entry) {
  EncipheredCredentials out;
  const std::string key = EntryKeyPath(entry);
  Status s = registry.Update([&](Registry& r) -> Status {
    if (Status created = r.CreateKey(key); !created) return created;
    for (auto [name, text] : {std::pair{"user", &out.user}, std::pair{"password", &out.password}}) {
      auto v = OptionalValue(r, key, name);
      if (!v) return v.error();
      if (!*v) continue;
      if (!IsText(**v)) return MakeError(EINVAL, std::string("the value \"") + name + "\" is no text");
      if ((*v)->text.size() > kMaxCredentialText) {
        return MakeError(EINVAL, std::string("the value \"") + name + "\" is longer than " +
                                     std::to_string(kMaxCredentialText) + " characters");
      }
      *text = std::move((*v)->text);
    }
    return {};
  });
  if (!s) return s.error();
  return out;
}

}  // namespace zr::dial
