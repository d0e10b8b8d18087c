// The service host every program derives from: it turns the command line
// into one of the run modes (service under systemd, console, faceless),
// installs and removes the program as a systemd unit, reports status
// (sd_notify under systemd) and forwards stop requests to the program's own
// Stop. Each program supplies only its names and Run/Stop.
//
// Stop requests: under systemd SIGTERM (and SIGINT) is the stop control; in
// the console and faceless modes SIGINT and SIGTERM are what Ctrl+C was.
// The host blocks both in the thread that runs the mode, so every thread Run
// starts inherits the block, and takes them on a thread of its own; the
// program's Stop therefore never runs inside a signal handler. They stay
// blocked after Run: a late signal cannot cut the teardown short.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/svcmgr/ServiceManager.h"

namespace zr {

class Registry;
class Notifier;
struct Error;

class MessageHolder {
 public:
  virtual ~MessageHolder() = default;
  // printf-style into a zero-filled 1024-byte buffer, which replaces message.
  virtual void SetMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // message := ErrorText(0) (the thread's last error).
  virtual void SetMessageFromLastError();
  const std::string& Message() const { return message; }

 protected:
  void SetMessageV(const char* format, va_list args);
  std::string message;
};

// The per-program table.
struct ServiceNames {
  const char* serviceName;  // "DI Ziv"
  const char* displayName;  // "DI Ziv 1.0" (nullptr: serviceName)
  const char* stopEvent;    // "DI Ziv Stop"
  const char* unitName;     // systemd unit without ".service", e.g. "zr-nat"
  // The outcome of -i and -u is shown at once as a notice (LineDialSvc)
  // instead of only being kept in Message() (the other programs).
  bool showOutcome = false;
  // Stopping the unit ends only the program itself, not what it started
  // (LineDialSvc: the pppd of a working line outlives the dialer).
  bool leaveProcessesOnStop = false;
  // The unit's LogsDirectory (folders systemd makes under /var/log), or
  // nullptr for none.
  const char* logsDirectory = nullptr;
  // The unit's ConfigurationDirectory (folders systemd makes under /etc), or
  // nullptr for none.
  const char* configurationDirectory = nullptr;
};

// The unit of a program, as -i installs it and as the package ships it:
// both take it from here, so the two never say different things.
// account "" runs the program as root.
UnitSpec ServiceUnitSpec(const ServiceNames& names, const std::string& execPath, const std::string& account);

// Service states as the service manager knows them.
enum ServiceState : uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServiceContinuePending = 5,
  kServicePausePending = 6,
};

// Controls the service manager sends (under systemd only stop exists).
enum ServiceControl : uint32_t {
  kControlStop = 1,
  kControlPause = 2,
  kControlContinue = 3,
  kControlInterrogate = 4,
  kControlShutdown = 5,
};

// What the command line selects (tested as a table without running anything).
enum class HostOperation {
  StartDispatcher,
  DebugConsole,      // -d
  DebugFaceless,     // -f
  FacelessNoDebug,   // -a
  StopRunning,       // -e in a process that parses a command line: Stop(), exit 101
  EndService,        // -e under the service manager
  Install,           // -i
  Remove,            // -u
  StartInstalled,    // -s
  Help,              // --help anywhere: the usage on stdout, exit 0, nothing else
};

struct HostCommandLine {
  HostOperation operation = HostOperation::StartDispatcher;
  std::string account;        // -l
  std::string password;       // -p
  bool hasAccount = false;
  bool hasPassword = false;
};

HostCommandLine ParseHostCommandLine(int argc, char** argv, bool runningUnderScm);

// What --help prints: program is how the program was called (argv[0]).
std::string HostUsage(const ServiceNames& names, const char* program);

inline constexpr int kExitStopRequested = 101;

// The status record of the last report.
struct ServiceStatusRecord {
  uint32_t serviceType = 0x10;  // own process
  uint32_t currentState = kServiceStopped;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

// What a report tells systemd: "STATUS=Starting" for start pending,
// "READY=1" for running, "STOPPING=1" for stop pending and "STATUS=Stopped"
// for stopped (each with a STATUS= line). Wait hints are not passed on:
// EXTEND_TIMEOUT_USEC would have to be repeated before it runs out, and the
// unit's own start and stop time-outs already cover what they announced.
std::string StatusNotifyText(const ServiceStatusRecord& status);

// Sends one report; a negative result is a failed report. The default
// calls sd_notify, which returns 0 when there is no NOTIFY_SOCKET.
using StatusSender = std::function<int(const ServiceStatusRecord& status, const std::string& notifyText)>;
int SdNotifyStatus(const ServiceStatusRecord& status, const std::string& notifyText);

// Whether systemd started this process (NOTIFY_SOCKET or INVOCATION_ID).
bool StartedBySystemd();

// The event-log source keys of RegisterLogSource.
inline constexpr const char* kEventLogApplicationKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

class ServiceHost : public MessageHolder {
 public:
  // manager/registry: nullptr takes the process-wide ones.
  explicit ServiceHost(const ServiceNames& names, ServiceManager* manager = nullptr,
                       Registry* registry = nullptr);
  ~ServiceHost() override;
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  virtual int Run(int argc, char** argv) = 0;
  // Callable from any thread while Run executes; only signals.
  virtual void Stop() = 0;
  virtual void Pause() {}
  virtual void Continue() {}
  virtual void Shutdown() {}

  virtual int ParseCommandLine(int argc, char** argv);
  virtual int StartDispatcher();
  virtual int Install();
  virtual int Remove();
  virtual int EndService();
  virtual int StartInstalled();
  virtual int DebugRun(int argc, char** argv, bool faceless);
  virtual bool RegisterLogSource(const std::string& modulePath, uint32_t typesSupported);
  virtual void DeregisterLogSource();
  virtual void AddToMessageLog(const char* text, int eventType, int eventId) {}

  // Thread-safe: the program's Stop reports stop pending from whichever
  // thread asked it to stop.
  bool ReportStatus(uint32_t state, uint32_t waitHint, uint32_t serviceError);
  void ShowServiceMessage(const std::string& text, unsigned icon);

  // What systemd's side calls: the service body (started by
  // StartDispatcher), the stop control and the console's Ctrl+C (type 0)
  // and Ctrl+Break (type 1).
  void ServiceMain(int argc, char** argv);
  void ServiceCtrlHandler(uint32_t control);
  bool ConsoleCtrlHandler(int type);

  const char* ServiceName() const { return names_.serviceName; }
  const char* DisplayName() const { return names_.displayName; }
  const char* StopEventName() const { return names_.stopEvent; }
  const char* UnitName() const { return names_.unitName; }
  bool Debug() const { return debug_ != 0; }
  bool RunningUnderScm() const { return runningUnderScm_ != 0; }
  ServiceStatusRecord StatusRecord() const;
  const HostCommandLine& CommandLine() const { return commandLine_; }

  // Replaces how reports reach systemd (tests).
  void SetStatusSender(StatusSender sender);
  // Replaces the pause between two state queries of -u, -s and -e (tests).
  void SetPollWait(std::function<void(uint32_t ms)> wait);
  // Replaces where ShowServiceMessage goes (nullptr: the process notifier).
  void SetNotifier(Notifier* notifier) { notifier_ = notifier; }

  // The one host of this process (nullptr when none exists).
  static ServiceHost* Instance();

  // How often -u, -s and -e query a unit that stays pending (once a
  // second) before they give up.
  static constexpr int kStatusPollLimit = 120;

 protected:
  ServiceManager& ActiveManager();
  Registry& ActiveRegistry();
  // Stores an outcome of Install/Remove with SetMessage and, for programs
  // that show it, shows it with icon.
  void Outcome(unsigned icon, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Waits and queries while the unit stays in pendingState; the last state
  // seen, or 0 when a query failed.
  uint32_t PollWhile(uint32_t pendingState);
  // Reaches the manager and the installed unit for -s and -e; a failure is
  // shown at once.
  bool OpenInstalledUnit();
  std::string EventSourceKey() const;

  ServiceNames names_;
  ServiceManager* manager_;
  Registry* registry_;
  Notifier* notifier_ = nullptr;
  std::atomic<uint32_t> runningUnderScm_{0};
  uint32_t debug_ = 0;
  uint32_t controlsAccepted_ = 1;
  HostCommandLine commandLine_;
  int argc_ = 0;
  char** argv_ = nullptr;

 private:
  mutable std::mutex statusMutex_;
  ServiceStatusRecord status_;
  uint32_t checkPoint_ = 0;
  bool statusChannel_ = false;  // ServiceMain is running: reports go out
  StatusSender statusSender_;
  std::function<void(uint32_t)> pollWait_;
};

// "%u : %s" of an error, as the outcome texts carry it.
std::string OutcomeErrorText(const Error& error);

}  // namespace zr
