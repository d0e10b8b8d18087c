/*
 * Installs, removes, starts, stops and queries systemd services: it validates a UnitSpec, turns it
 * into unit-file text, and drives the systemctl command through an argument vector. InstallUnit
 * writes the text to a temporary file and links it into the unit directory, then reloads and
 * enables the unit, and undoes the file if either step fails. Every systemctl call goes through
 * Systemctl, which reports a failure to run as an error. SystemctlOk also turns a non-zero exit
 * into an error that carries one line of the command's output. A process-wide pointer lets a
 * replacement ServiceManager stand in for the default systemd one.
 */
#include "platform/svcmgr/ServiceManager.h"

#include "platform/process/Command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdlib>
#include <cstring>


namespace zr {

namespace {

// 90 seconds for a single systemctl call.
constexpr int kSystemctlTimeoutMs = 90 * 1000;

// One table serves both directions: ParseUnitState looks up by text and UnitStateText by state.
const struct {
  UnitState state;
  const char* text;
} kUnitStates[] = {
    {UnitState::Inactive, "inactive"},         {UnitState::Activating, "activating"},
    {UnitState::Active, "active"},             {UnitState::Deactivating, "deactivating"},
    {UnitState::Reloading, "reloading"},       {UnitState::Failed, "failed"},
};

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset, so the fallback is used.
  return v && *v ? v : fallback;
}

bool HasControl(const std::string& s) {
  // Bytes are read as unsigned, so only bytes below 0x20 and DEL count, and UTF-8 bytes of 0x80
  // and above pass.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// A path as the first word of ExecStart: quoted so that blanks stay inside,
// with systemd's escapes for '\' and '"' and its specifiers ('%') made
// literal. Variables are not expanded in the program path, so '$' stays.
std::string QuoteExecPath(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // For example /opt/my app/%n becomes "/opt/my app/%%n" inside double quotes, with any '\' or
    // '"' given a backslash in front.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::string EscapeSpecifiers(const std::string& text) {
  std::string out;
  for (char c : text) {
    // For example "100% up" becomes "100%% up", so systemd shows the '%' instead of reading a
    // specifier.
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// The output of a failed call as one short line for the outcome texts.
std::string OneLine(const std::string& output) {
  std::string line;
  for (char c : output) {
    // A "\r\n" pair or a run of blank lines yields a single "; " because none is added after a
    // trailing blank; "Failed\nsee log\n" becomes "Failed; see log" once the trailing separator is
    // trimmed.
    if (c == '\n' || c == '\r') {
      if (!line.empty() && line.back() != ' ') line += "; ";
    } else {
      line += c;
    }
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == ';')) line.pop_back();
  // The line is capped at 300 characters so one error text cannot swamp the message.
  if (line.size() > 300) line.resize(300);
  return line;
}

bool FindCommand(const std::string& command) {
  // A name with a '/' is checked as given; it is not searched for in PATH.
  if (command.find('/') != std::string::npos) return access(command.c_str(), X_OK) == 0;
  std::string path = EnvOr("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  size_t start = 0;
  // The test is <=, so an empty last entry after a trailing ':' is tried too. With PATH "/bin:",
  // "/bin/cmd" is tried first and then "./cmd", because an empty entry means the current
  // directory.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + command;
    struct stat st{};
    // Only an executable regular file counts, so a directory that has the command's name is passed
    // over.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool ParseUnitState(const std::string& text, UnitState& out) {
  for (const auto& s : kUnitStates) {
    // The text must match exactly; surrounding blanks or a newline make it fail.
    if (text == s.text) {
      out = s.state;
      return true;
    }
  }
  return false;
}

const char* UnitStateText(UnitState state) {
  for (const auto& s : kUnitStates)
    if (s.state == state) return s.text;
  // Reached only for a value outside the table.
  return "unknown";
}

bool ValidUnitName(const std::string& unitName) {
  // With no '/' allowed, UnitPath stays inside the unit directory. A leading '.' is refused, which
  // rules out "." and "..".
  if (unitName.empty() || unitName.size() > 200 || unitName[0] == '.') return false;
  for (char c : unitName) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == ':' || c == '_' || c == '.' || c == '-' || c == '@';
    if (!ok) return false;
  }
  return true;
}

bool ValidUserName(const std::string& user) {
  // A leading '-' or '.' is refused, and so is any character outside the set below.
  if (user.empty() || user.size() > 32 || user[0] == '-' || user[0] == '.') return false;
  for (char c : user) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Blank-separated relative folder names of letters, digits and . _ - /,
// none of them climbing out with "..".
bool ValidLogsDirectory(const std::string& folders) {
  size_t at = 0;
  // An empty string passes because the loop never runs. Two blanks in a row, or a leading blank,
  // produce an empty name, which is refused.
  while (at < folders.size()) {
    size_t end = folders.find(' ', at);
    if (end == std::string::npos) end = folders.size();
    const std::string name = folders.substr(at, end - at);
    // "logs/zr" passes, while "/var/log", "..", "../x", "x/.." and "a/../b" are refused because
    // they are absolute or climb out.
    if (name.empty() || name[0] == '/' || name == ".." || name.starts_with("../") || name.ends_with("/..") ||
        name.find("/../") != std::string::npos)
      return false;
    for (char c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-' && c != '/') return false;
    }
    at = end + 1;
  }
  return true;
}

// Every field that reaches the text is checked first, so no value can end a line early or add a
// line of its own.
Result<std::string> UnitFileText(const UnitSpec& spec) {
  if (!ValidUnitName(spec.unitName)) return MakeError(EINVAL, "unit name \"" + spec.unitName + "\" is not usable");
  if (HasControl(spec.description)) return MakeError(EINVAL, "the description holds a control character");
  if (spec.execPath.empty() || spec.execPath[0] != '/' || HasControl(spec.execPath))
    return MakeError(EINVAL, "the program path is not an absolute path");
  // The account comes from the command line: anything but a plain name
  // could add lines of its own to the unit.
  if (!spec.user.empty() && !ValidUserName(spec.user))
    return MakeError(EINVAL, "account \"" + spec.user + "\" is not a Linux user name");
  if (!ValidLogsDirectory(spec.logsDirectory))
    return MakeError(EINVAL, "log folders \"" + spec.logsDirectory + "\" are not relative folder names");
  if (!ValidLogsDirectory(spec.configurationDirectory))
    return MakeError(EINVAL, "configuration folders \"" + spec.configurationDirectory +
                                 "\" are not relative folder names");
  // The part after the last '/': "/usr/sbin/ZRNat" gives "ZRNat". The path always holds a '/' at
  // this point.
  const std::string program = spec.execPath.substr(spec.execPath.rfind('/') + 1);
  std::string text;
  // The same text stands in the package and where -i writes it, so the
  // comment has to be true in both places.
  text += "# The " + program + " service; the package's unit and the one \"" + program +
          " -i\" writes are this same text.\n";
  text += "[Unit]\n";
  text += "Description=" + EscapeSpecifiers(spec.description) + "\n";
  text += "After=network.target\n";
  text += "\n[Service]\n";
  // Type=notify has systemd wait for the program to report that it is ready before the unit counts
  // as active.
  text += "Type=notify\n";
  text += "ExecStart=" + QuoteExecPath(spec.execPath) + "\n";
  text += "Restart=on-failure\n";
  if (spec.killMainProcessOnly) text += "KillMode=process\n";
  if (!spec.logsDirectory.empty()) text += "LogsDirectory=" + spec.logsDirectory + "\n";
  if (!spec.configurationDirectory.empty())
    text += "ConfigurationDirectory=" + spec.configurationDirectory + "\n";
  if (!spec.user.empty()) text += "User=" + spec.user + "\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

SystemdServiceManager::SystemdServiceManager()
    : SystemdServiceManager(EnvOr("ZR_UNIT_DIR", "/etc/systemd/system"), EnvOr("ZR_SYSTEMCTL", "systemctl")) {}

SystemdServiceManager::SystemdServiceManager(std::string unitDir, std::string systemctl)
    : unitDir_(std::move(unitDir)), systemctl_(std::move(systemctl)) {}

std::string SystemdServiceManager::UnitPath(const std::string& unitName) const {
  return unitDir_ + "/" + unitName + ".service";
}

Result<SystemdServiceManager::Outcome> SystemdServiceManager::Systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{systemctl_};
  // The command is the first element of the vector and the arguments follow.
  argv.insert(argv.end(), args.begin(), args.end());
  // systemctl waits for the manager; a manager that never answers must not
  // hang the installer, so the call is bounded.
  auto run = RunCommand(argv, "", kSystemctlTimeoutMs);
  // Only a failure to run the command ends up here; a non-zero exit comes back as an Outcome with
  // its code.
  if (!run) return Error{run.error().code, "run " + systemctl_ + ": " + run.error().text};
  return Outcome{run->exitCode, std::move(run->output)};
}

Status SystemdServiceManager::SystemctlOk(const std::vector<std::string>& args) {
  auto run = Systemctl(args);
  if (!run) return run.error();
  if (run->exitCode == 0) return {};
  // The message always names "systemctl", even when systemctl_ is a different command.
  std::string call = "systemctl";
  for (const auto& a : args) call += " " + a;
  std::string text = call + " exited with " + std::to_string(run->exitCode);
  std::string said = OneLine(run->output);
  if (!said.empty()) text += ": " + said;
  // The error code is the exit code itself, for example "systemctl enable zr-nat.service exited
  // with 1: <its output>".
  return MakeError(run->exitCode, text);
}

Status SystemdServiceManager::Open() {
  struct stat st{};
  // stat follows symbolic links, so a linked unit directory is accepted.
  if (stat(unitDir_.c_str(), &st) != 0) return ErrnoError("unit directory " + unitDir_);
  if (!S_ISDIR(st.st_mode)) return MakeError(ENOTDIR, "unit directory " + unitDir_ + " is not a directory");
  if (!FindCommand(systemctl_)) return MakeError(ENOENT, "command \"" + systemctl_ + "\" not found");
  return {};
}

Status SystemdServiceManager::OpenUnit(const std::string& unitName) {
  if (!ValidUnitName(unitName)) return MakeError(EINVAL, "unit name \"" + unitName + "\" is not usable");
  std::string path = UnitPath(unitName);
  struct stat st{};
  // lstat does not follow links, so a symbolic link at the unit path is refused as not ours. A
  // missing file gives the ENOENT from errno.
  if (lstat(path.c_str(), &st) != 0) return ErrnoError(path);
  if (!S_ISREG(st.st_mode)) return MakeError(EINVAL, path + " is not a unit file of ours");
  return {};
}

Status SystemdServiceManager::InstallUnit(const UnitSpec& spec) {
  auto text = UnitFileText(spec);
  if (!text) return text.error();
  std::string path = UnitPath(spec.unitName);
  // Written beside the unit and linked into place: a unit file appears
  // whole or not at all, and an existing one is never overwritten.
  std::string temp = unitDir_ + "/." + spec.unitName + ".service.XXXXXX";
  // mkostemp replaces the XXXXXX with a unique suffix and opens the file exclusively. The leading
  // '.' keeps it apart from real unit names, because ValidUnitName refuses names that start with
  // '.'.
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoError("create a file in " + unitDir_);
  // A single write must take the whole text; a short write counts as a failure. fsync puts the
  // content on disk before the file becomes visible under its real name.
  bool written = fchmod(fd, 0644) == 0 &&
                 write(fd, text->data(), text->size()) == static_cast<ssize_t>(text->size()) &&
                 fsync(fd) == 0;
  // errno is saved before close, which may change it.
  int err = errno;
  close(fd);
  if (!written) {
    unlink(temp.c_str());
    return ErrnoError("write " + temp, err);
  }
  // link, unlike rename, fails with EEXIST when the target exists. The temporary name is removed
  // whether or not the link worked.
  int linked = link(temp.c_str(), path.c_str());
  err = errno;
  unlink(temp.c_str());
  if (linked != 0) {
    if (err == EEXIST) return MakeError(EEXIST, path + " already exists");
    return ErrnoError("create " + path, err);
  }
  Status done = SystemctlOk({"daemon-reload"});
  if (done) done = SystemctlOk({"enable", spec.unitName + ".service"});
  // The first error is the one returned; the cleanup reload's own result is ignored.
  if (!done) {
    // Half an installation would make the next -i report "already
    // installed" for a unit that never got enabled.
    unlink(path.c_str());
    (void)SystemctlOk({"daemon-reload"});
  }
  return done;
}

Status SystemdServiceManager::RemoveUnit(const std::string& unitName) {
  // A missing unit returns ENOENT here, before any systemctl call.
  if (Status open = OpenUnit(unitName); !open) return open;
  // If disable fails, the file stays, so a later call can try again.
  if (Status off = SystemctlOk({"disable", unitName + ".service"}); !off) return off;
  std::string path = UnitPath(unitName);
  if (unlink(path.c_str()) != 0) return ErrnoError("delete " + path);
  // The unit is stopped, disabled and gone; a manager that misses this
  // reload forgets it at its next one.
  (void)SystemctlOk({"daemon-reload"});
  return {};
}

Status SystemdServiceManager::StartUnit(const std::string& unitName) {
  if (!ValidUnitName(unitName)) return MakeError(EINVAL, "unit name \"" + unitName + "\" is not usable");
  // The name is checked before it reaches the systemctl argument.
  return SystemctlOk({"start", unitName + ".service"});
}

Status SystemdServiceManager::StopUnit(const std::string& unitName) {
  if (!ValidUnitName(unitName)) return MakeError(EINVAL, "unit name \"" + unitName + "\" is not usable");
  return SystemctlOk({"stop", unitName + ".service"});
}

Result<UnitState> SystemdServiceManager::QueryState(const std::string& unitName) {
  if (!ValidUnitName(unitName)) return MakeError(EINVAL, "unit name \"" + unitName + "\" is not usable");
  // is-active exits non-zero for every state but "active"; the word it
  // prints is the answer.
  auto run = Systemctl({"is-active", unitName + ".service"});
  if (!run) return run.error();
  size_t start = 0;
  // Each line is tried in turn, so a warning printed before the state word does not hide it;
  // output of "inactive\n" gives Inactive.
  while (start < run->output.size()) {
    size_t end = run->output.find('\n', start);
    if (end == std::string::npos) end = run->output.size();
    UnitState state;
    if (ParseUnitState(run->output.substr(start, end - start), state)) return state;
    start = end + 1;
  }
  return MakeError(EPROTO, "systemctl is-active " + unitName + ".service said \"" + OneLine(run->output) + "\"");
}

namespace {
// The pointer is stored, not owned: a replacement must outlive every use of ProcessServiceManager.
std::atomic<ServiceManager*> g_manager{nullptr};

ServiceManager& DefaultManager() {
  // Built on first use, which is also when the environment variables for the default paths are
  // read.
  static SystemdServiceManager manager;
  return manager;
}
}  // namespace

ServiceManager& ProcessServiceManager() {
  ServiceManager* m = g_manager.load();
  return m ? *m : DefaultManager();
}

void SetProcessServiceManager(ServiceManager* manager) { g_manager.store(manager); }

}  // namespace zr
