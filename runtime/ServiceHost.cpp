/*
 * Implements the host's run modes and unit management. The command line becomes an operation. The
 * program body then runs under systemd through ServiceMain, which sends sd_notify reports, or in
 * the console or faceless mode through DebugRun. The -i, -u, -s and -e options drive a
 * ServiceManager and keep event-source entries in a Registry. In every run mode, SIGINT and
 * SIGTERM are read from a signalfd on a helper thread, so the host's control handlers and the
 * program's Stop run on an ordinary thread. The last report lives in status_ under statusMutex_,
 * and reports are sent only while ServiceMain has statusChannel_ set.
 */
#include "runtime/ServiceHost.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/notify/Notify.h"
#include "platform/registry/Registry.h"
#include "platform/svcmgr/ServiceManager.h"
#include "runtime/Logging.h"
#include "base/Result.h"

namespace zr {

namespace {

// Points at the most recently constructed host; a destructor clears it only when it still points
// at that host.
std::atomic<ServiceHost*> g_instance{nullptr};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 1023 characters is cut off, since vsnprintf always leaves room for the
// terminating zero.
std::string Format(const char* format, ...) {
  char buffer[1024] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// SIGINT and SIGTERM taken off signal delivery and handed to a callback on
// a thread of their own, where the program's Stop may lock, allocate and
// print as it likes.
class ControlSignals {
 public:
  ControlSignals() = default;
  ControlSignals(const ControlSignals&) = delete;
  ControlSignals& operator=(const ControlSignals&) = delete;
  // Joins the helper thread before the descriptors close, so Loop never polls a closed descriptor.
  ~ControlSignals() { End(); }

  // The signals are blocked in the calling thread before the helper thread is created, so the
  // helper and every later thread inherit the block. A signalfd only receives signals that are
  // blocked. On failure the earlier mask is restored.
  bool Begin(std::function<void(int)> onSignal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigset_t before;
    if (pthread_sigmask(SIG_BLOCK, &set, &before) != 0) return false;
    // Non-blocking, so the read loop in Loop drains every queued signal and then stops when read
    // fails with EAGAIN.
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    // This descriptor exists only so End can wake the poll.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signalFd_ < 0 || wakeFd_ < 0) {
      // Nobody would take the signals: leave them as they were.
      CloseFds();
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      return false;
    }
    // onSignal is moved into the thread's lambda; Loop receives a reference to that copy, which
    // lives as long as the thread.
    thread_ = std::thread([this, onSignal = std::move(onSignal)] { Loop(onSignal); });
    return true;
  }

  // Waking the poll through the eventfd lets the join finish. With no thread, only the descriptors
  // are closed. CloseFds resets both descriptors to -1, so a second End, as from the destructor,
  // does nothing more.
  void End() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!write(wakeFd_, &one, sizeof one);
      thread_.join();
    }
    CloseFds();
  }

 private:
  // Any poll error other than EINTR ends the thread; the signals then stay blocked and nothing
  // reads them.
  void Loop(const std::function<void(int)>& onSignal) {
    for (;;) {
      pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake-up is checked before any signal is read, so signals still queued when End is
      // called are never passed on.
      if (fds[1].revents) return;
      signalfd_siginfo info{};
      // Only whole siginfo records count. The loop exits at the first short or failed read, which
      // is EAGAIN once the queue is empty.
      while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        onSignal(static_cast<int>(info.ssi_signo));
    }
  }

  void CloseFds() {
    if (signalFd_ >= 0) close(signalFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
    signalFd_ = wakeFd_ = -1;
  }

  int signalFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
};

// Reloading counts as running and Failed as stopped. The final return covers values outside the
// enum.
uint32_t StateOf(UnitState unit) {
  switch (unit) {
    case UnitState::Active:
    case UnitState::Reloading: return kServiceRunning;
    case UnitState::Activating: return kServiceStartPending;
    case UnitState::Deactivating: return kServiceStopPending;
    case UnitState::Inactive:
    case UnitState::Failed: return kServiceStopped;
  }
  return kServiceStopped;
}

}  // namespace

// ---- MessageHolder -------------------------------------------------------

void MessageHolder::SetMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  SetMessageV(format, args);
  va_end(args);
}

// Formatting into a local buffer first means an over-long message is cut at 1023 characters
// instead of failing.
void MessageHolder::SetMessageV(const char* format, va_list args) {
  char buffer[1024] = {};
  std::vsnprintf(buffer, sizeof buffer, format, args);
  message = buffer;
}

// ErrorText returns a per-thread buffer; copying it into message at once keeps the text after that
// thread's next ErrorText call.
void MessageHolder::SetMessageFromLastError() { message = ErrorText(0); }

// ---- command line --------------------------------------------------------

HostCommandLine ParseHostCommandLine(int argc, char** argv, bool runningUnderScm) {
  HostCommandLine line;
  // The option scan below skips "--help" (its second character is no
  // letter), so asking for help never started anything; now it is answered
  // before anything else is looked at.
  for (int i = 1; i < argc; ++i) {
    if (argv[i] && std::strcmp(argv[i], "--help") == 0) {
      line.operation = HostOperation::Help;
      return line;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Only arguments of '-' followed by a letter from a to u count. For example, "-x" and a lone
    // "-" are skipped, and "-dfoo" counts as -d.
    if (!arg || arg[0] != '-' || arg[1] < 'a' || arg[1] > 'u') continue;
    // -d, -f and -a, and -e outside the service manager, return at once and ignore later
    // arguments. -i, -u, -s and -e under the manager only overwrite operation, so the last one
    // wins.
    switch (arg[1]) {
      case 'd':
        line.operation = HostOperation::DebugConsole;
        return line;
      case 'f':
        line.operation = HostOperation::DebugFaceless;
        return line;
      case 'a':
        line.operation = HostOperation::FacelessNoDebug;
        return line;
      case 'e':
        if (!runningUnderScm) {
          line.operation = HostOperation::StopRunning;
          return line;
        }
        line.operation = HostOperation::EndService;
        break;
      case 'i': line.operation = HostOperation::Install; break;
      case 'u': line.operation = HostOperation::Remove; break;
      case 's': line.operation = HostOperation::StartInstalled; break;
      case 'l':
      case 'p': {
        // The value is joined to the letter or is the next argument.
        const char* value = nullptr;
        // "-lroot" gives "root", and "-l root" consumes the next argument. A trailing "-l" with
        // nothing after it sets neither the value nor its flag.
        if (arg[2]) value = arg + 2;
        else if (i + 1 < argc) value = argv[++i];
        if (!value) break;
        if (arg[1] == 'l') {
          line.account = value;
          line.hasAccount = true;
        } else {
          line.password = value;
          line.hasPassword = true;
        }
        break;
      }
      default: break;
    }
  }
  return line;
}

std::string HostUsage(const ServiceNames& names, const char* program) {
  // A null or empty program falls back to the service name. Only the part after the last '/' is
  // shown, so "/usr/sbin/zr-nat" prints as "zr-nat".
  std::string name = program && *program ? program : names.serviceName;
  if (size_t slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
  const char* display = names.displayName ? names.displayName : names.serviceName;
  const std::string unit = std::string(names.unitName) + ".service";
  return "usage: " + name + " [option]\n" + display + ", a service of the ZR gateway (systemd unit " + unit + ")\n" +
         "  (no option)   run as a service, as systemd starts it (Type=notify); from a shell\n"
         "                it refuses and points to -d\n"
         "  -d            run in this console; Ctrl+C or SIGTERM stops it\n"
         "  -f            run without console output\n"
         "  -a            as -f, but status reports to systemd are still attempted\n"
         "  -e            stop the running instance (exit code 101)\n"
         "  -i            install " + unit + " in ZR_UNIT_DIR (default /etc/systemd/system)\n"
         "                and enable it\n"
         "  -l ACCOUNT    with -i: the unit runs as this user\n"
         "  -p PASSWORD   accepted and ignored: a systemd unit holds no password\n"
         "  -u            stop, disable and remove the unit\n"
         "  -s            start the installed unit\n"
         "  --help        this text\n"
         "Only an argument of '-' and a letter a to u counts; the last of -i -u -s wins;\n"
         "-d -f -a -e act at once. Settings: ZR_REGISTRY, ZR_RUN_DIR, ZR_LOG_DIR, ZR_UNIT_DIR,\n"
         "ZR_SYSTEMCTL.\n";
}

// ---- status --------------------------------------------------------------

std::string StatusNotifyText(const ServiceStatusRecord& status) {
  // The error suffix attaches to the last line. For example, a running state with exit code 5
  // gives "READY=1\nSTATUS=Running (error 5)".
  std::string text;
  switch (status.currentState) {
    case kServiceStartPending: text = "STATUS=Starting"; break;
    case kServiceRunning: text = "READY=1\nSTATUS=Running"; break;
    case kServiceStopPending: text = "STOPPING=1\nSTATUS=Stopping"; break;
    case kServiceStopped: text = "STATUS=Stopped"; break;
    case kServiceContinuePending: text = "STATUS=Continuing"; break;
    case kServicePausePending: text = "STATUS=Pausing"; break;
    default: text = "STATUS=State " + std::to_string(status.currentState); break;
  }
  if (status.serviceSpecificExitCode != 0)
    text += " (error " + std::to_string(status.serviceSpecificExitCode) + ")";
  return text;
}

int SdNotifyStatus(const ServiceStatusRecord&, const std::string& notifyText) {
  // The zero first argument leaves NOTIFY_SOCKET in the environment, so later reports still find
  // it.
  return sd_notify(0, notifyText.c_str());
}

bool StartedBySystemd() {
  const char* notify = std::getenv("NOTIFY_SOCKET");
  const char* invocation = std::getenv("INVOCATION_ID");
  // An empty value counts as unset.
  return (notify && *notify) || (invocation && *invocation);
}

std::string OutcomeErrorText(const Error& error) {
  return Format("%d : %s", error.code, error.text.c_str());
}

UnitSpec ServiceUnitSpec(const ServiceNames& names, const std::string& execPath, const std::string& account) {
  // A null displayName falls back to serviceName; an empty account is passed through unchanged.
  UnitSpec spec{names.unitName, names.displayName ? names.displayName : names.serviceName, execPath, account};
  spec.killMainProcessOnly = names.leaveProcessesOnStop;
  if (names.logsDirectory) spec.logsDirectory = names.logsDirectory;
  if (names.configurationDirectory) spec.configurationDirectory = names.configurationDirectory;
  return spec;
}

// ---- ServiceHost ---------------------------------------------------------

ServiceHost::ServiceHost(const ServiceNames& names, ServiceManager* manager, Registry* registry)
    : names_(names), manager_(manager), registry_(registry), statusSender_(SdNotifyStatus) {
  // names_ is a copy, so filling in displayName here never touches the caller's table.
  if (!names_.displayName) names_.displayName = names_.serviceName;
  // The default pause is a real sleep; tests replace it through SetPollWait.
  pollWait_ = [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  // A later host replaces an earlier one as Instance().
  g_instance.store(this);
}

ServiceHost::~ServiceHost() {
  ServiceHost* self = this;
  // The swap succeeds only when the slot still holds this host, so destroying an older host never
  // clears a newer one.
  g_instance.compare_exchange_strong(self, nullptr);
}

ServiceHost* ServiceHost::Instance() { return g_instance.load(); }

ServiceManager& ServiceHost::ActiveManager() { return manager_ ? *manager_ : ProcessServiceManager(); }
Registry& ServiceHost::ActiveRegistry() { return registry_ ? *registry_ : ProcessRegistry(); }

void ServiceHost::SetStatusSender(StatusSender sender) {
  std::lock_guard<std::mutex> lock(statusMutex_);
  // An empty sender brings back the default, so ReportStatus can always call statusSender_.
  statusSender_ = sender ? std::move(sender) : StatusSender(SdNotifyStatus);
}

void ServiceHost::SetPollWait(std::function<void(uint32_t)> wait) { pollWait_ = std::move(wait); }

ServiceStatusRecord ServiceHost::StatusRecord() const {
  std::lock_guard<std::mutex> lock(statusMutex_);
  // Returns a copy taken under the lock, so callers never see a half-written record.
  return status_;
}

int ServiceHost::ParseCommandLine(int argc, char** argv) {
  argc_ = argc;
  argv_ = argv;
  // runningUnderScm_ is set only inside ServiceMain. A fresh process therefore parses -e as
  // StopRunning.
  commandLine_ = ParseHostCommandLine(argc, argv, runningUnderScm_ != 0);
  switch (commandLine_.operation) {
    case HostOperation::Help:
      std::fputs(HostUsage(names_, argc > 0 ? argv[0] : nullptr).c_str(), stdout);
      std::fflush(stdout);
      return 0;
    case HostOperation::DebugConsole:
      // debug_ turns ReportStatus into a no-op that reports success. The -a mode leaves it at 0,
      // so reports there are attempted and fail, because statusChannel_ is off.
      debug_ = 1;
      return DebugRun(argc, argv, false);
    case HostOperation::DebugFaceless:
      debug_ = 1;
      return DebugRun(argc, argv, true);
    case HostOperation::FacelessNoDebug:
      return DebugRun(argc, argv, true);
    case HostOperation::StopRunning:
      // The program's Stop reaches the running instance through its named
      // stop event (and the NAT's shared run flags).
      Stop();
      return kExitStopRequested;
    case HostOperation::EndService: return EndService();
    case HostOperation::Install: return Install();
    case HostOperation::Remove: return Remove();
    case HostOperation::StartInstalled: return StartInstalled();
    case HostOperation::StartDispatcher: break;
  }
  // Reached both for no option and for an -e that only set EndService earlier in the loop.
  return StartDispatcher();
}

int ServiceHost::StartDispatcher() {
  if (!StartedBySystemd()) {
    // The dispatcher cannot reach a service manager: the program was
    // started from a shell without options.
    AddToMessageLog("0 : not started by systemd (neither NOTIFY_SOCKET nor INVOCATION_ID is set)", 1, -1);
    std::fprintf(stderr,
                 "%s is a service: systemd starts it (install the unit with -i). "
                 "Run it in this console with -d.\n",
                 DisplayName());
    // Returns 0 even though the body never ran.
    return 0;
  }
  // argc_ and argv_ were saved by ParseCommandLine, which must run first.
  ServiceMain(argc_, argv_);
  // A clean end: systemd would count any other exit code as a failure of
  // the unit (and restart it).
  return 0;
}

void ServiceHost::ServiceMain(int argc, char** argv) {
  ControlSignals signals;
  // If the signal thread cannot start, nothing is reported and the body never runs.
  if (!signals.Begin([this](int) { ServiceCtrlHandler(kControlStop); })) return;
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    // The channel is opened before the first report; otherwise that report would fail.
    statusChannel_ = true;
  }
  // The body runs only when the start-pending report reached systemd.
  if (ReportStatus(kServiceStartPending, 3000, 0)) {
    runningUnderScm_ = 1;
    Run(argc, argv);
  }
  // No stop control may reach a body that has ended.
  signals.End();
  // The stopped report is sent while the channel is still open; after the channel is closed,
  // further reports fail and are logged.
  ReportStatus(kServiceStopped, 3000, 0);
  std::lock_guard<std::mutex> lock(statusMutex_);
  statusChannel_ = false;
}

void ServiceHost::ServiceCtrlHandler(uint32_t control) {
  // This only changes the stored state without sending it; the next ReportStatus call sends it.
  auto setState = [this](uint32_t state) {
    std::lock_guard<std::mutex> lock(statusMutex_);
    status_.currentState = state;
  };
  switch (control) {
    case kControlStop:
      setState(kServiceStopPending);
      Stop();
      break;
    case kControlPause:
      setState(kServicePausePending);
      Pause();
      break;
    case kControlContinue:
      setState(kServiceContinuePending);
      Continue();
      break;
    // Interrogate re-sends the current state with a fresh check point.
    case kControlInterrogate: ReportStatus(StatusRecord().currentState, 3000, 0); break;
    case kControlShutdown: Shutdown(); break;
    default: break;
  }
}

bool ServiceHost::ConsoleCtrlHandler(int type) {
  // Only Ctrl+C (0) and Ctrl+Break (1) are handled; any other type returns false and stops
  // nothing.
  if (type != 0 && type != 1) return false;
  std::printf("Stopping %s.\n", DisplayName());
  std::fflush(stdout);
  Stop();
  return true;
}

bool ServiceHost::ReportStatus(uint32_t state, uint32_t waitHint, uint32_t serviceError) {
  if (debug_) return true;
  std::unique_lock<std::mutex> lock(statusMutex_);
  // While start is pending, no controls are accepted.
  status_.controlsAccepted = state == kServiceStartPending ? 0 : controlsAccepted_;
  status_.currentState = state;
  status_.win32ExitCode = serviceError ? 1066 : 0;  // service-specific error
  status_.serviceSpecificExitCode = serviceError;
  status_.waitHint = waitHint;
  // Each pending report raises the counter, and running or stopped reports 0 without resetting it.
  // For example, start pending twice gives 1 and 2, running gives 0, and a later stop pending
  // gives 3.
  status_.checkPoint = (state == kServiceRunning || state == kServiceStopped) ? 0 : ++checkPoint_;
  // Outside ServiceMain there is nobody to report to (-a, or -e calling the
  // program's Stop): the report fails, as without a status handle.
  bool sent = statusChannel_ && statusSender_(status_, StatusNotifyText(status_)) >= 0;
  // The lock is released first, so an overriding AddToMessageLog can call StatusRecord or
  // ReportStatus without blocking on this non-recursive mutex.
  lock.unlock();
  if (!sent) AddToMessageLog("SetServiceStatus() failed", 1, -1);
  return sent;
}

void ServiceHost::ShowServiceMessage(const std::string& text, unsigned icon) {
  (notifier_ ? *notifier_ : ProcessNotifier()).Notify(ServiceName(), text, icon);
}

// Returns 1 whatever Run returns. The local ControlSignals joins its thread when this function
// returns, after Run has ended.
int ServiceHost::DebugRun(int argc, char** argv, bool faceless) {
  ControlSignals signals;
  if (!faceless) {
    std::printf("Debugging %s.\n", DisplayName());
    std::fflush(stdout);
    // SIGINT maps to type 0 and SIGTERM to type 1; ConsoleCtrlHandler accepts both.
    signals.Begin([this](int signal) { ConsoleCtrlHandler(signal == SIGINT ? 0 : 1); });
  } else {
    // No window exists here: faceless means no console. Input and ordinary
    // output go to /dev/null; stderr stays, since notices (the message
    // boxes) are written there, and the log channel is untouched. A stop
    // signal ends the body quietly instead of killing it.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      // Buffered output is flushed first, so it still reaches the console and not /dev/null.
      std::fflush(stdout);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      // After dup2 the standard descriptors hold their own copies, so the original can be closed.
      close(null);
    }
    signals.Begin([this](int) { Stop(); });
  }
  Run(argc, argv);
  return 1;
}

void ServiceHost::Outcome(unsigned icon, const char* format, ...) {
  va_list args;
  va_start(args, format);
  SetMessageV(format, args);
  va_end(args);
  // message is kept even when the outcome is not shown.
  if (names_.showOutcome) ShowServiceMessage(message, icon);
}

uint32_t ServiceHost::PollWhile(uint32_t pendingState) {
  uint32_t state = 0;
  // Each round sleeps before it queries, so there are at most 120 queries, about two minutes. For
  // example, a unit still activating at 1 s and 2 s and active at 3 s returns kServiceRunning
  // after three queries. A unit still pending after the last round returns the pending state.
  for (int i = 0; i < kStatusPollLimit; ++i) {
    pollWait_(1000);
    auto query = ActiveManager().QueryState(names_.unitName);
    if (!query) return 0;
    state = StateOf(*query);
    if (state != pendingState) break;
  }
  return state;
}

int ServiceHost::Install() {
  char path[1024] = {};
  // readlink writes no terminating zero. A length of 1023 could be a cut-off path, so it is
  // refused.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof path - 1)) {
    Error e = n <= 0 ? ErrnoError("readlink /proc/self/exe") : MakeError(ENAMETOOLONG, "program path too long");
    Outcome(kIconStop, "Unable to install %s - %s\n", DisplayName(), OutcomeErrorText(e).c_str());
    return 0;
  }
  // The string is built from the returned length, not from a terminator.
  std::string modulePath(path, n);
  if (commandLine_.hasPassword) {
    // systemd starts a unit as its User= without a password; the password
    // is neither stored nor repeated anywhere.
    std::fprintf(stderr, "%s: -p is ignored: a systemd unit runs as its account without a password.\n",
                 ServiceName());
  }
  ServiceManager& manager = ActiveManager();
  if (Status open = manager.Open(); !open) {
    Outcome(kIconStop, "OpenSCManager failed - %s\n", OutcomeErrorText(open.error()).c_str());
    return 0;
  }
  // An empty account makes the unit run as root.
  UnitSpec spec = ServiceUnitSpec(names_, modulePath, commandLine_.hasAccount ? commandLine_.account : "");
  int result = 0;
  Status created = manager.InstallUnit(spec);
  if (created) {
    Outcome(kIconInformation, "%s installed.\n", DisplayName());
    result = 1;
  } else if (created.error().code == EEXIST) {
    Outcome(kIconWarning, "%s already intalled!\n", DisplayName());
    result = 1;
  } else {
    Outcome(kIconStop, "CreateService failed - %s\n", OutcomeErrorText(created.error()).c_str());
  }
  if (result == 1) {
    RegisterLogSource(modulePath, 7);
    AddToMessageLog("Service installed", 4, -1);
  }
  return result;
}

int ServiceHost::Remove() {
  ServiceManager& manager = ActiveManager();
  if (Status open = manager.Open(); !open) {
    Outcome(kIconStop, "OpenSCManager failed - %s\n", OutcomeErrorText(open.error()).c_str());
    return 0;
  }
  if (Status unit = manager.OpenUnit(names_.unitName); !unit) {
    Outcome(kIconStop, "OpenService failed - %s\n", OutcomeErrorText(unit.error()).c_str());
    return 0;
  }
  // Waits only when the stop request succeeded. Removal goes ahead whatever state the polling ends
  // in.
  if (manager.StopUnit(names_.unitName)) PollWhile(kServiceStopPending);
  Status removed = manager.RemoveUnit(names_.unitName);
  if (!removed) {
    Outcome(kIconStop, "DeleteService failed - %s\n", OutcomeErrorText(removed.error()).c_str());
    return 0;
  }
  Outcome(kIconInformation, "%s removed.\n", DisplayName());
  // Log-source entries are dropped only after the unit itself is gone.
  DeregisterLogSource();
  return 1;
}

bool ServiceHost::OpenInstalledUnit() {
  ServiceManager& manager = ActiveManager();
  if (Status open = manager.Open(); !open) {
    // The failure is shown directly, whatever showOutcome says, and message is left as it was.
    ShowServiceMessage(Format("OpenSCManager failed - %s\n", OutcomeErrorText(open.error()).c_str()), kIconStop);
    return false;
  }
  if (Status unit = manager.OpenUnit(names_.unitName); !unit) {
    ShowServiceMessage(Format("OpenService failed - %s\n", OutcomeErrorText(unit.error()).c_str()), kIconStop);
    return false;
  }
  return true;
}

int ServiceHost::StartInstalled() {
  if (!OpenInstalledUnit()) return 0;
  ServiceManager& manager = ActiveManager();
  if (Status started = manager.StartUnit(names_.unitName); !started) {
    ShowServiceMessage(Format("\n%s failed to start: %s\n", DisplayName(), OutcomeErrorText(started.error()).c_str()),
                       kIconStop);
    return 0;
  }
  // Returns 1 only when the unit ends up running; a failed query, a time-out or another state
  // gives 0.
  return PollWhile(kServiceStartPending) == kServiceRunning ? 1 : 0;
}

int ServiceHost::EndService() {
  if (!OpenInstalledUnit()) return 0;
  if (!ActiveManager().StopUnit(names_.unitName)) return 0;
  // Returns 1 only when the unit ends up stopped.
  return PollWhile(kServiceStopPending) == kServiceStopped ? 1 : 0;
}

std::string ServiceHost::EventSourceKey() const {
  // The service name is appended to kEventLogApplicationKey after a backslash.
  return std::string(kEventLogApplicationKey) + "\\" + ServiceName();
}

bool ServiceHost::RegisterLogSource(const std::string& modulePath, uint32_t typesSupported) {
  const std::string key = EventSourceKey();
  const std::string name = ServiceName();
  // The steps stop at the first failing write and return its status, so the call succeeds only
  // when every write did.
  Status done = ActiveRegistry().Update([&](Registry& registry) -> Status {
    if (Status s = registry.SetValue(key, "EventMessageFile", RegValue::Expand(modulePath)); !s) return s;
    if (Status s = registry.SetValue(key, "TypesSupported", RegValue::Dword(typesSupported)); !s) return s;
    // The source list only grows when it can be read; installing again
    // finds the name there and leaves the list alone.
    auto sources = registry.GetValue(kEventLogApplicationKey, "Sources");
    // A missing or non-list Sources value leaves the registration successful without adding the
    // name.
    if (!sources || sources->type != RegType::MultiSz) return {};
    auto& list = sources->multi;
    if (std::find(list.begin(), list.end(), name) != list.end()) return {};
    list.push_back(name);
    return registry.SetValue(kEventLogApplicationKey, "Sources", *sources);
  });
  return done.ok();
}

void ServiceHost::DeregisterLogSource() {
  const std::string key = EventSourceKey();
  const std::string name = ServiceName();
  (void)ActiveRegistry().Update([&](Registry& registry) -> Status {
    (void)registry.DeleteKey(key);
    auto sources = registry.GetValue(kEventLogApplicationKey, "Sources");
    if (!sources || sources->type != RegType::MultiSz) return {};
    auto& list = sources->multi;
    // Every occurrence of the name is removed. If none was found, the list is not written back.
    auto kept = std::remove(list.begin(), list.end(), name);
    if (kept == list.end()) return {};
    list.erase(kept, list.end());
    return registry.SetValue(kEventLogApplicationKey, "Sources", *sources);
  });
}

}  // namespace zr
