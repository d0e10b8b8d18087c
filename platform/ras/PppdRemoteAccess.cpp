#include "platform/ras/PppdRemoteAccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/netlink/InterfaceName.h"
#include "platform/netlink/Netlink.h"
#include "platform/process/ChildProcess.h"

namespace zr {

namespace {

constexpr int kRereadLinkFileMs = 20;

struct LinkFile {
  int64_t pid = 0;
  std::string interface;  // "" until pppd has made its link
};

// pppd's link file: the pid, and the interface on the second line once the
// link exists. Anything else (an empty or half-written file, a name that
// could not be an interface) gives less, never more.
std::optional<LinkFile> ReadLinkFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buf[128];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return std::nullopt;
  std::string text(buf, static_cast<size_t>(n));
  size_t eol = text.find('\n');
  std::string first = text.substr(0, eol);
  while (!first.empty() && (first.back() == '\r' || first.back() == ' ')) first.pop_back();
  if (first.empty() || first.size() > 10 ||
      !std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  LinkFile link;
  link.pid = std::strtoll(first.c_str(), nullptr, 10);
  if (link.pid <= 0 || link.pid > INT_MAX) return std::nullopt;
  if (eol != std::string::npos) {
    std::string second = text.substr(eol + 1);
    second = second.substr(0, second.find('\n'));
    while (!second.empty() && (second.back() == '\r' || second.back() == ' ')) second.pop_back();
    if (ValidInterfaceName(second)) link.interface = second;
  }
  return link;
}

std::string ReadSmallFile(const std::string& path, size_t limit = 512) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text(limit, '\0');
  ssize_t n = read(fd, text.data(), limit);
  close(fd);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

PppdSettings PppdSettingsFromEnvironment() {
  PppdSettings s;
  s.program = EnvOr(kPppdProgramEnv, s.program);
  s.peersDir = EnvOr(kPppPeersDirEnv, s.peersDir);
  s.runDir = EnvOr(kPppRunDirEnv, s.runDir);
  return s;
}

std::vector<std::string> PppdDialArguments(const std::string& program, const std::string& entry,
                                           bool withCredentials) {
  std::vector<std::string> argv{program, "call", entry, "linkname", entry, "updetach"};
  if (withCredentials) {
    for (const char* a : {"file", "/proc/self/fd/3", "plugin", "passwordfd.so", "passwordfd", "4"}) argv.push_back(a);
  }
  return argv;
}

Result<std::string> PppdUserOption(const std::string& userName) {
  if (userName.empty()) return MakeError(EINVAL, "the user name is empty");
  std::string out = "user \"";
  for (char c : userName) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return MakeError(EINVAL, "the user name holds a control character");
    // pppd reads a backslash before a letter or digit as an escape of its
    // own (\n, \x41, \101); before anything else it stands for that
    // character. So every ASCII character that is not a letter or a digit
    // is quoted, and letters, digits and non-ASCII bytes stand as they are.
    if (u < 0x80 && !std::isalnum(u)) out += '\\';
    out += c;
  }
  out += "\"\n";
  return out;
}

std::string PppdErrorString(uint32_t code) {
  switch (code) {
    case 1: return "pppd met a fatal error (a system call failed or memory ran out)";
    case 2: return "pppd found an error in its options (is the peer file right?)";
    case 3: return "pppd is not setuid-root and was not started by root";
    case 4: return "the kernel does not support PPP";
    case 5: return "pppd was ended by SIGINT, SIGTERM or SIGHUP";
    case 6: return "the serial port could not be locked";
    case 7: return "the serial port could not be opened";
    case 8: return "the connect script failed";
    case 9: return "the pty command could not be run";
    case 10: return "the PPP negotiation failed";
    case 11: return "the peer failed to authenticate itself";
    case 12: return "the link was idle and ended";
    case 13: return "the link reached its connect time limit";
    case 14: return "callback was negotiated";
    case 15: return "the peer did not answer echo requests";
    case 16: return "the modem hung up";
    case 17: return "the PPP negotiation detected a serial loopback";
    case 18: return "the init script failed";
    case 19: return "the peer refused our user name or password";
    case kRasErrorBadParameter: return "the entry or user name cannot be given to pppd";
    case kRasErrorNoEntry: return "there is no peer file for this entry";
    case kRasErrorAbandoned: return "the dial was given up because the dialer is stopping";
    case kRasErrorTimeout: return "the line was not connected within the dial time limit";
    case kRasErrorCannotStart: return "pppd could not be started";
  }
  if (code > 128 && code < 128 + 65) return "pppd was killed by signal " + std::to_string(code - 128);
  if (code > 0 && code < 128) return "pppd ended with exit status " + std::to_string(code);
  return "";
}

struct PppdRemoteAccess::Attempt {
  std::string entry;
  std::unique_ptr<ChildProcess> process;
  bool reaped = false;
};

PppdRemoteAccess::PppdRemoteAccess(PppdSettings settings, Netlink& netlink, Clock& clock)
    : settings_(std::move(settings)), netlink_(netlink), clock_(clock) {}

// An attempt still running when the dialer ends is ended with it, and the
// link file it may leave goes with it.
PppdRemoteAccess::~PppdRemoteAccess() {
  for (auto& [pid, attempt] : attempts_) {
    if (attempt->process->Poll()) continue;
    attempt->process->Signal(SIGTERM);
    if (!attempt->process->WaitEnd(200)) {
      attempt->process->Signal(SIGKILL);
      attempt->process->WaitEnd(1000);
    }
  }
  ReapAttempts();
}

std::string PppdRemoteAccess::LinkFile(const std::string& entry) const {
  return settings_.runDir + "/ppp-" + entry + ".pid";
}

bool PppdRemoteAccess::IsLinkPppd(int64_t pid, const std::string& entry) const {
  if (pid <= 0 || pid > INT_MAX) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A pid the link file names may since have been given to another
  // program, or be a zombie nobody has reaped yet.
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string stat = ReadSmallFile(proc + "/stat");
  size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size()) {
    return true;  // no /proc to ask: the process exists
  }
  char state = stat[close + 2];
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  if (stat.substr(open + 1, close - open - 1) == "pppd") return true;
  // A pppd under another name (a wrapper, an interpreter running a
  // stand-in) still carries the link name it was started with.
  std::string cmdline = ReadSmallFile(proc + "/cmdline", 8192);
  return cmdline.find(std::string("\0linkname\0", 10) + entry + std::string(1, '\0')) != std::string::npos;
}

PppdRemoteAccess::Attempt* PppdRemoteAccess::FindAttempt(int64_t pid) {
  auto it = attempts_.find(pid);
  return it == attempts_.end() ? nullptr : it->second.get();
}

void PppdRemoteAccess::ReapAttempts() {
  for (auto& [pid, attempt] : attempts_) {
    if (attempt->reaped || !attempt->process->Poll()) continue;
    attempt->reaped = true;
    // A pppd that ended in order has removed its link file; one that was
    // killed has not, and the file would name a pid the system may reuse.
    auto link = ReadLinkFile(LinkFile(attempt->entry));
    if (link && link->pid == pid) unlink(LinkFile(attempt->entry).c_str());
  }
}

Result<std::vector<RasConnection>> PppdRemoteAccess::EnumConnections() {
  ReapAttempts();
  std::vector<RasConnection> list;
  DIR* dir = opendir(settings_.runDir.c_str());
  if (!dir) {
    if (errno == ENOENT) return list;  // no pppd has run since boot
    return ErrnoError("cannot read the link files in " + settings_.runDir);
  }
  while (dirent* d = readdir(dir)) {
    std::string_view name(d->d_name);
    if (name.size() <= 8 || name.substr(0, 4) != "ppp-" || name.substr(name.size() - 4) != ".pid") continue;
    std::string entry(name.substr(4, name.size() - 8));
    if (!ValidEntryName(entry)) continue;
    auto link = ReadLinkFile(LinkFile(entry));
    if (!link) {
      // pppd rewrites its link file in place (when the link comes up, when
      // it detaches): a file caught between truncation and write is looked
      // at once more, so that a live pppd is not taken for none.
      std::this_thread::sleep_for(std::chrono::milliseconds(kRereadLinkFileMs));
      link = ReadLinkFile(LinkFile(entry));
    }
    if (!link || !IsLinkPppd(link->pid, entry)) continue;
    list.push_back({entry, RasHandle{entry, link->pid}});
  }
  closedir(dir);
  std::sort(list.begin(), list.end(),
            [](const RasConnection& a, const RasConnection& b) { return a.entryName < b.entryName; });
  return list;
}

Result<RasState> PppdRemoteAccess::ConnectStatus(const RasHandle& handle) {
  ReapAttempts();
  auto gone = [&] { return MakeError(kRasConnectionGone, "the connection of " + handle.entry + " has gone"); };
  if (Attempt* attempt = FindAttempt(handle.id)) {
    if (attempt->reaped) return gone();
  } else if (!IsLinkPppd(handle.id, handle.entry)) {
    return gone();
  }
  auto link = ReadLinkFile(LinkFile(handle.entry));
  if (!link || link->pid != handle.id || link->interface.empty()) return RasState::kConnecting;
  auto interfaces = netlink_.ListInterfaces();
  if (!interfaces) return interfaces.error();
  const InterfaceInfo* info = FindInterface(*interfaces, link->interface);
  if (info && info->up && !info->addresses.empty()) return RasState::kConnected;
  return RasState::kConnecting;
}

Result<RasDialParams> PppdRemoteAccess::EntryDialParams(const std::string& entry) {
  if (!ValidEntryName(entry)) return MakeError(EINVAL, "\"" + entry + "\" cannot name a peer file");
  std::string path = settings_.peersDir + "/" + entry;
  if (!IsRegularFile(path)) {
    int err = errno ? errno : ENOENT;
    return ErrnoError("no peer file " + path, err);
  }
  // pppd keeps the saved credentials itself (the peer file's "user" and
  // its secrets files): a dial without credentials uses them.
  RasDialParams params;
  params.entryName = entry;
  return params;
}

RasDialOutcome PppdRemoteAccess::Dial(const RasDialParams& params, const RasAbandonWait& wait) {
  RasDialOutcome outcome;
  ReapAttempts();
  // Only one attempt is ever under way; what earlier ones left is done with.
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    it = it->second->reaped ? attempts_.erase(it) : std::next(it);
  }
  if (!ValidEntryName(params.entryName)) {
    outcome.code = kRasErrorBadParameter;
    return outcome;
  }
  if (!IsRegularFile(settings_.peersDir + "/" + params.entryName)) {
    outcome.code = kRasErrorNoEntry;
    outcome.systemError = errno ? errno : ENOENT;
    return outcome;
  }
  ChildSpec spec;
  spec.argv = PppdDialArguments(settings_.program, params.entryName, params.hasCredentials);
  if (params.hasCredentials) {
    auto option = PppdUserOption(params.userName);
    if (!option) {
      outcome.code = kRasErrorBadParameter;
      return outcome;
    }
    spec.inputs.push_back({kPppdOptionsFd, std::move(*option)});
    spec.inputs.push_back({kPppdPasswordFd, params.password});
  }
  auto started = ChildProcess::Start(spec);
  // The copies of the credentials made for the pipes are of no further use.
  for (ChildInput& in : spec.inputs) explicit_bzero(in.text.data(), in.text.size());
  if (!started) {
    outcome.code = kRasErrorCannotStart;
    outcome.systemError = started.error().code;
    return outcome;
  }
  auto attempt = std::make_unique<Attempt>();
  attempt->entry = params.entryName;
  attempt->process = std::move(*started);
  const int64_t pid = attempt->process->Pid();
  ChildProcess& process = *attempt->process;
  attempts_[pid] = std::move(attempt);
  outcome.handle = RasHandle{params.entryName, pid};

  const uint32_t deadline = clock_.TickMs() + settings_.dialLimitMs;
  for (;;) {
    if (auto code = process.Poll()) {
      ReapAttempts();
      if (*code == 0) {
        // The daemon pppd left behind is the connection now.
        auto link = ReadLinkFile(LinkFile(params.entryName));
        outcome.handle.id = link ? link->pid : 0;
        return outcome;
      }
      outcome.code = *code < 0 ? kRasErrorCannotStart : static_cast<uint32_t>(*code);
      return outcome;
    }
    if (TickReached(clock_.TickMs(), deadline)) {
      outcome.code = kRasErrorTimeout;
      return outcome;
    }
    if (wait(settings_.pollMs)) {
      outcome.code = kRasErrorAbandoned;
      return outcome;
    }
  }
}

Status PppdRemoteAccess::HangUp(const RasHandle& handle, bool force) {
  Attempt* attempt = FindAttempt(handle.id);
  // Only this dialer's own attempts are ever ended: a working connection is
  // left to whoever else controls it.
  if (!attempt) return MakeError(EPERM, "the connection of " + handle.entry + " is no dial attempt of this dialer");
  if (!attempt->reaped) attempt->process->Signal(force ? SIGKILL : SIGTERM);
  return {};
}

}  // namespace zr
