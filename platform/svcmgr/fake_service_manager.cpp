/*
 * Keeps service units in memory so that code using ServiceManager can run without systemd. Every
 * call is appended to `calls`. A one-shot error set for an operation makes the next call of that
 * operation fail. QueryState answers from queryScript while it has entries and otherwise from
 * `states`, which StartUnit and StopUnit update.
 */
#include "platform/svcmgr/fake_service_manager.h"

namespace zr {

namespace {
Status Take(std::optional<Error>& error) {
  // The error is cleared once it is returned, so only the next call fails; later calls succeed
  // again.
  if (!error) return {};
  Error e = *error;
  error.reset();
  return e;
}
}  // namespace

Status FakeServiceManager::Open() {
  calls.push_back("Open");
  return Take(openError);
}

Status FakeServiceManager::OpenUnit(const std::string& unitName) {
  calls.push_back("OpenUnit " + unitName);
  if (!units.count(unitName)) return MakeError(ENOENT, unitName + ".service: No such file or directory");
  return {};
}

Status FakeServiceManager::InstallUnit(const UnitSpec& spec) {
  calls.push_back("InstallUnit " + spec.unitName);
  // An existing unit is refused before installError is taken, so a pending error stays set for a
  // later install.
  if (units.count(spec.unitName)) return MakeError(EEXIST, spec.unitName + ".service already exists");
  if (Status s = Take(installError); !s) return s;
  // The spec goes through the same check as the systemd manager, so a bad field fails here too.
  if (auto text = UnitFileText(spec); !text) return text.error();
  units[spec.unitName] = spec;
  states[spec.unitName] = UnitState::Inactive;
  return {};
}

Status FakeServiceManager::RemoveUnit(const std::string& unitName) {
  calls.push_back("RemoveUnit " + unitName);
  // removeError is taken before the existence check and so fails even a call for an unknown unit.
  if (Status s = Take(removeError); !s) return s;
  if (!units.erase(unitName)) return MakeError(ENOENT, unitName + ".service: No such file or directory");
  states.erase(unitName);
  return {};
}

Status FakeServiceManager::StartUnit(const std::string& unitName) {
  calls.push_back("StartUnit " + unitName);
  if (Status s = Take(startError); !s) return s;
  // The unit does not have to be installed; a state entry is created for any name.
  states[unitName] = UnitState::Active;
  return {};
}

Status FakeServiceManager::StopUnit(const std::string& unitName) {
  calls.push_back("StopUnit " + unitName);
  if (Status s = Take(stopError); !s) return s;
  states[unitName] = UnitState::Inactive;
  return {};
}

Result<UnitState> FakeServiceManager::QueryState(const std::string& unitName) {
  calls.push_back("QueryState " + unitName);
  // A scripted answer, error or state, takes precedence over `states` and is used only once.
  if (!queryScript.empty()) {
    Result<UnitState> next = queryScript.front();
    queryScript.pop_front();
    return next;
  }
  auto it = states.find(unitName);
  // A unit with no recorded state reads as Inactive.
  return it == states.end() ? UnitState::Inactive : it->second;
}

}  // namespace zr
