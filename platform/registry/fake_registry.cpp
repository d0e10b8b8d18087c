/*
 * Adds failures on demand and a count of changes to a plain RegistryTree: a set failure ends every
 * call before the tree is touched, and a successful change adds to writes. Update runs the
 * function on a copy of the plain tree, so its inner calls are not counted, and keeps the copy
 * only when the function succeeds.
 */
#include "platform/registry/fake_registry.h"

namespace zr {

// A failed change leaves writes unchanged.
Status FakeRegistry::Counted(Status s) {
  if (s) ++writes;
  return s;
}

Result<RegValue> FakeRegistry::GetValue(std::string_view key, std::string_view name) {
  if (failure_) return *failure_;
  return RegistryTree::GetValue(key, name);
}

Status FakeRegistry::SetValue(std::string_view key, std::string_view name, const RegValue& value) {
  if (failure_) return *failure_;
  return Counted(RegistryTree::SetValue(key, name, value));
}

Status FakeRegistry::DeleteValue(std::string_view key, std::string_view name) {
  if (failure_) return *failure_;
  return Counted(RegistryTree::DeleteValue(key, name));
}

Status FakeRegistry::DeleteKey(std::string_view key) {
  if (failure_) return *failure_;
  return Counted(RegistryTree::DeleteKey(key));
}

Status FakeRegistry::CreateKey(std::string_view key) {
  if (failure_) return *failure_;
  return Counted(RegistryTree::CreateKey(key));
}

bool FakeRegistry::KeyExists(std::string_view key) { return !failure_ && RegistryTree::KeyExists(key); }

Status FakeRegistry::Update(const std::function<Status(Registry&)>& fn) {
  if (failure_) return *failure_;
  // The changes go to a plain tree, so one Update counts as one write.
  RegistryTree scratch(*this);
  Status s = fn(scratch);
  if (!s) return s;
  // Assigns through the base, so failure_ and writes are not overwritten by the copy.
  static_cast<RegistryTree&>(*this) = scratch;
  ++writes;
  return {};
}

}  // namespace zr
