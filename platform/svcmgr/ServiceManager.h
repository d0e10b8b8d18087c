// The service manager: what the service host needs to install, remove,
// start and stop a program as a service. On Linux this is systemd: a unit
// file in the unit directory and the systemctl command.
#pragma once

#include <string>
#include <vector>

#include "base/Result.h"

namespace zr {

// The states "systemctl is-active" reports.
enum class UnitState { Inactive, Activating, Active, Deactivating, Reloading, Failed };

// "active" -> Active ...; false for a text systemctl never prints.
bool ParseUnitState(const std::string& text, UnitState& out);
const char* UnitStateText(UnitState state);

struct UnitSpec {
  std::string unitName;     // without ".service", e.g. "zr-nat"
  std::string description;  // the display name
  std::string execPath;     // absolute path of the program
  std::string user;         // empty: root
  // KillMode=process: a stop ends the main process and leaves the
  // processes it started running.
  bool killMainProcessOnly = false;
  // Folders systemd makes under /var/log before the program starts (its
  // LogsDirectory=, relative names separated by blanks); empty: none.
  std::string logsDirectory{};
  // Folders systemd makes under /etc when they are missing
  // (ConfigurationDirectory=, the same form); empty: none.
  std::string configurationDirectory{};
};

// Error codes: EEXIST from InstallUnit when the unit is already installed,
// ENOENT from OpenUnit when it is not, EINVAL for a name or value that
// cannot stand in a unit file; others from the system or the manager.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Whether the manager can be reached at all (unit directory and command).
  virtual Status Open() = 0;
  // Whether this unit is installed here.
  virtual Status OpenUnit(const std::string& unitName) = 0;
  // Writes the unit and enables it; an existing unit is left untouched.
  virtual Status InstallUnit(const UnitSpec& spec) = 0;
  // Disables the unit and deletes it (the caller stops it first).
  virtual Status RemoveUnit(const std::string& unitName) = 0;
  virtual Status StartUnit(const std::string& unitName) = 0;
  virtual Status StopUnit(const std::string& unitName) = 0;
  virtual Result<UnitState> QueryState(const std::string& unitName) = 0;
};

// Unit names as systemd accepts them, without any path separator.
bool ValidUnitName(const std::string& unitName);
// Account names that may stand after "User=": a letter, digit or '_' first,
// then letters, digits, '_', '.', '-', at most 32 characters.
bool ValidUserName(const std::string& user);
// A unit's LogsDirectory or ConfigurationDirectory: relative folder names
// separated by blanks.
bool ValidLogsDirectory(const std::string& folders);
// The text of "<unitName>.service".
Result<std::string> UnitFileText(const UnitSpec& spec);

// systemd. The unit directory is $ZR_UNIT_DIR (default /etc/systemd/system)
// and the command $ZR_SYSTEMCTL (default "systemctl", looked up in PATH);
// the command is always run with an argument vector, never through a shell.
class SystemdServiceManager final : public ServiceManager {
 public:
  SystemdServiceManager();
  SystemdServiceManager(std::string unitDir, std::string systemctl);

  Status Open() override;
  Status OpenUnit(const std::string& unitName) override;
  Status InstallUnit(const UnitSpec& spec) override;
  Status RemoveUnit(const std::string& unitName) override;
  Status StartUnit(const std::string& unitName) override;
  Status StopUnit(const std::string& unitName) override;
  Result<UnitState> QueryState(const std::string& unitName) override;

  const std::string& UnitDirectory() const { return unitDir_; }

 private:
  struct Outcome {
    int exitCode = -1;
    std::string output;  // stdout and stderr together, cut at 64 KiB
  };
  Result<Outcome> Systemctl(const std::vector<std::string>& args);
  // Runs systemctl and turns a non-zero exit into an error naming the call.
  Status SystemctlOk(const std::vector<std::string>& args);
  std::string UnitPath(const std::string& unitName) const;

  std::string unitDir_;
  std::string systemctl_;
};

// The process-wide manager (a SystemdServiceManager unless replaced;
// nullptr restores it).
ServiceManager& ProcessServiceManager();
void SetProcessServiceManager(ServiceManager* manager);

}  // namespace zr
