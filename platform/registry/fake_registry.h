// An in-memory registry for tests of the programs: everything a RegistryFile
// does, without a file, plus failures on demand (a registry that cannot be
// opened, as the dialer and the firewall must survive).
#pragma once

#include <optional>

#include "platform/registry/RegistryTree.h"

namespace zr {

class FakeRegistry final : public RegistryTree {
 public:
  // Every operation fails with this error until ClearFailure (KeyExists
  // answers false).
  void FailWith(Error error) { failure_ = std::move(error); }
  void ClearFailure() { failure_.reset(); }

  // Operations that succeeded in changing something (one per Update).
  int writes = 0;

  Result<RegValue> GetValue(std::string_view key, std::string_view name) override;
  Status SetValue(std::string_view key, std::string_view name, const RegValue& value) override;
  Status DeleteValue(std::string_view key, std::string_view name) override;
  Status DeleteKey(std::string_view key) override;
  Status CreateKey(std::string_view key) override;
  bool KeyExists(std::string_view key) override;
  Status Update(const std::function<Status(Registry&)>& fn) override;

 private:
  Status Counted(Status s);

  std::optional<Error> failure_;
};

}  // namespace zr
