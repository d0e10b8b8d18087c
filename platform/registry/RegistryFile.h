// The registry on Linux: one ".reg" file shared by the four programs and by
// zrctl. Readers take a shared flock on "<path>.lock", writers an exclusive
// one; every write re-reads the file under that lock, applies its change and
// replaces the file atomically, so two writers never lose each other's
// changes and a reader never sees half a file. A file that does not parse is
// never rewritten: reads and writes fail with EINVAL naming the line, and the
// file stays exactly as the administrator left it.
//
// Keys stay in the order they were first written (new keys at the end),
// values likewise within their key, so a hand-edited file keeps its shape.
// A missing file is an empty registry; the first write creates it (mode
// 0600, it holds the dialer's credentials) together with its directory.
#pragma once

#include <string>

#include "platform/registry/Registry.h"
#include "platform/registry/RegistryTree.h"

namespace zr {

class RegistryFile final : public Registry {
 public:
  static constexpr size_t kMaxFileSize = 16u << 20;

  explicit RegistryFile(std::string path);
  const std::string& Path() const { return path_; }

  // The whole registry as it stands now.
  Result<RegistryTree> Read() const;

  Result<RegValue> GetValue(std::string_view key, std::string_view name) override;
  Status SetValue(std::string_view key, std::string_view name, const RegValue& value) override;
  Status DeleteValue(std::string_view key, std::string_view name) override;
  Status DeleteKey(std::string_view key) override;
  Status CreateKey(std::string_view key) override;
  // False also when the file cannot be read.
  bool KeyExists(std::string_view key) override;
  Status Update(const std::function<Status(Registry&)>& fn) override;

 private:
  Result<RegistryTree> ReadUnlocked(std::string* text, unsigned* mode) const;

  std::string path_;
  std::string lockPath_;
};

}  // namespace zr
