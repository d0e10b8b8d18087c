// CMainThread: the one worker of the firewall. It makes every call into the
// packet library, rebuilds the rule tables, binds the adapters, loads the
// QoS settings and serves the console's channel, one thread message at a
// time, so none of that state needs a lock. Only the rule-hit callback
// runs elsewhere (on the library's reader thread), and it reads the rule
// maps under their own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "firewall/AdapterBinding.h"
#include "firewall/CommandChannel.h"
#include "firewall/FilterRules.h"
#include "firewall/Packet.h"
#include "firewall/Qos.h"
#include "firewall/RuleHitLog.h"
#include "platform/msgthread/MessageThread.h"

namespace zr {
class Clock;
class Netlink;
}  // namespace zr

namespace zr::fw {

inline constexpr uint32_t FW_MSG_RELOAD_RULES = 0x500;
inline constexpr uint32_t FW_MSG_ADDRESSES = 0x505;
inline constexpr uint32_t FW_MSG_QUIT = 0x0012;

// The log-callback's read interval asked of the library, and the flag that
// tells it the first QoS load of the start is done.
inline constexpr uint32_t kLogReadTimeoutMs = 500;

// What the firewall's worker is built from.
struct FirewallParts {
  Packet* packet = nullptr;
  Netlink* netlink = nullptr;
  const Clock* clock = nullptr;  // nullptr: the process clock
  // Sets the service's stop event (default: opens the named event and sets it).
  std::function<void()> stopService;
  // Points the process's log client at 127.0.0.1:port (0: its own port) and
  // opens it (default: the process client).
  std::function<void(unsigned port)> startLog;
  // The pause of a replaced console connection (default: sleeps).
  std::function<void(int ms)> pause;
  // Where the channel listens instead of the configured port (tests: 0, any
  // free port).
  std::optional<uint16_t> listenPort;
};

class CMainThread {
 public:
  CMainThread(FirewallParts parts, std::string stopEvent);
  ~CMainThread();
  CMainThread(const CMainThread&) = delete;
  CMainThread& operator=(const CMainThread&) = delete;

  // The start and exit sequences; InitInstance false ends the thread (the
  // exit sequence still runs, as it always did).
  bool InitInstance();
  void ExitInstance();
  // Takes at most one message, waiting up to timeoutMs; false when it was
  // the quit message.
  bool PumpMessage(int timeoutMs);
  void OnMessage(const Message& m);

  // Runs InitInstance, the message loop and ExitInstance on a thread of its own.
  bool Start();
  bool Post(uint32_t id) { return thread_.Post(id); }
  void PostQuit() { thread_.Post(FW_MSG_QUIT); }
  // Waits at most timeoutMs for the thread to end.
  bool WaitEnd(int timeoutMs) { return thread_.Stop(timeoutMs); }

  bool AddressesPending() const { return binding_.AddressesPending(); }
  uint16_t ListeningPort() const { return channel_ ? channel_->Port() : 0; }
  // The port the configuration asks for (964 when it names none that fits).
  uint16_t ControlPort() const { return controlPort_; }
  const std::string& ServiceName() const { return serviceName_; }

  AdapterBinding& Binding() { return binding_; }
  FilterRules& Rules() { return rules_; }
  Qos& QosState() { return qos_; }
  RuleHitLog& HitLog() { return hitLog_; }
  MessageThread& Thread() { return thread_; }

 private:
  void StopService();
  void ReloadQos();

  FirewallParts parts_;
  std::string stopEvent_;
  const Clock& clock_;
  std::string serviceName_;
  uint16_t controlPort_ = 0;
  MessageThread thread_{"zr-fw-main", 1024};
  AdapterBinding binding_;
  FilterRules rules_;
  Qos qos_;
  RuleHitLog hitLog_;
  std::unique_ptr<CommandChannel> channel_;
};

}  // namespace zr::fw
