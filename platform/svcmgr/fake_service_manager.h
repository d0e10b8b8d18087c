// A service manager in memory, for tests of the service host: it keeps the
// installed units, answers state queries from a script, fails any operation
// on request and records every call.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/svcmgr/ServiceManager.h"

namespace zr {

class FakeServiceManager final : public ServiceManager {
 public:
  Status Open() override;
  Status OpenUnit(const std::string& unitName) override;
  Status InstallUnit(const UnitSpec& spec) override;
  Status RemoveUnit(const std::string& unitName) override;
  Status StartUnit(const std::string& unitName) override;
  Status StopUnit(const std::string& unitName) override;
  Result<UnitState> QueryState(const std::string& unitName) override;

  // Installed units by name.
  std::map<std::string, UnitSpec> units;
  // The state of a unit when no scripted answer is left; Start and Stop
  // move it to Active and Inactive.
  std::map<std::string, UnitState> states;
  // Answers for the next QueryState calls, in order (an Error fails it).
  std::deque<Result<UnitState>> queryScript;
  // An error set here is returned by the next call of that operation.
  std::optional<Error> openError, installError, removeError, startError, stopError;
  // "Open", "OpenUnit zr-nat", "InstallUnit zr-nat", ...
  std::vector<std::string> calls;
};

}  // namespace zr
