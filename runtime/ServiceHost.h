// The service host every program derives from: it turns the command line
// into one of the run modes (service under systemd, console, faceless),
// installs and removes the program as a systemd unit, reports status
// (sd_notify under systemd) and forwards stop requests to the program's own
// Stop. Each program supplies only its names and Run/Stop.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

namespace zr {

class ServiceManager;
class Registry;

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
};

// Service states as the service manager knows them.
enum ServiceState : uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServiceContinuePending = 5,
  kServicePausePending = 6,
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
};

struct HostCommandLine {
  HostOperation operation = HostOperation::StartDispatcher;
  std::string account;        // -l
  std::string password;       // -p
  bool hasAccount = false;
  bool hasPassword = false;
};

HostCommandLine ParseHostCommandLine(int argc, char** argv, bool runningUnderScm);

inline constexpr int kExitStopRequested = 101;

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

  bool ReportStatus(uint32_t state, uint32_t waitHint, uint32_t serviceError);
  void ShowServiceMessage(const std::string& text, unsigned icon);

  const char* ServiceName() const { return names_.serviceName; }
  const char* DisplayName() const { return names_.displayName; }
  const char* StopEventName() const { return names_.stopEvent; }
  bool Debug() const { return debug_ != 0; }
  bool RunningUnderScm() const { return runningUnderScm_ != 0; }

  // The one host of this process (nullptr when none exists).
  static ServiceHost* Instance();

 protected:
  ServiceNames names_;
  ServiceManager* manager_;
  Registry* registry_;
  uint32_t runningUnderScm_ = 0;
  uint32_t debug_ = 0;
  uint32_t checkPoint_ = 0;
  uint32_t currentState_ = kServiceStopped;
  uint32_t controlsAccepted_ = 1;
  HostCommandLine commandLine_;
};

}  // namespace zr
