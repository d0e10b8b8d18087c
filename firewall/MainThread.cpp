/*
 * Runs the firewall's worker over one packet library and one clock. The constructor wires the
 * adapter binding, filter rules, QoS and rule-hit log, and Start runs InitInstance, a message loop
 * and ExitInstance on the worker thread. InitInstance brings up the library, reads the control and
 * log ports from the INI file, opens the command channel, binds the adapters, loads rules and
 * addresses, registers the rule-hit callback and loads QoS, in that order. An early failure
 * returns false, and ExitInstance still runs. Messages reload rules or addresses or go to the
 * channel, and the quit message ends the loop.
 */
#include "firewall/MainThread.h"

#include "firewall/ErrorLog.h"
#include "firewall/FirewallStrings.h"
#include "platform/clock/Clock.h"
#include "platform/events/NamedEvent.h"
#include "platform/notify/Notify.h"
#include "runtime/ConsoleKeys.h"
#include "runtime/IniFile.h"
#include "runtime/Logging.h"

namespace zr::fw {

namespace {
// Falls back to the process clock when the parts give none. clock_ keeps a reference, so a given
// clock must outlive the worker.
const Clock& ClockOf(const FirewallParts& parts) { return parts.clock ? *parts.clock : ProcessClock(); }

// Port 0 leaves the client on its own port. Only a nonzero port points it at the loopback address.
// With no client, logging stays off.
void StartProcessLog(unsigned port) {
  LogRelayClient* client = LogClient();
  if (!client) return;
  if (port != 0) client->SetUDPPort(port, "127.0.0.1");
  (void)client->Init();  // a collector that is not there only loses the lines
}
}  // namespace

// The order of the members matters here. parts_ is moved in first, and clock_, binding_, rules_,
// qos_ and hitLog_ are then built from parts_ (not from the moved-from argument), each after the
// members it takes. rules_ gets a callback that stops the service.
CMainThread::CMainThread(FirewallParts parts, std::string stopEvent)
    : parts_(std::move(parts)),
      stopEvent_(std::move(stopEvent)),
      clock_(ClockOf(parts_)),
      binding_(*parts_.packet, *parts_.netlink),
      rules_(*parts_.packet, binding_, clock_, [this] { StopService(); }),
      qos_(*parts_.packet, /*isNT=*/true),
      hitLog_(rules_.Maps(), clock_) {}

// The thread is stopped before the channel is released, because ExitInstance on that thread still
// calls channel_.
CMainThread::~CMainThread() {
  thread_.Stop();
  channel_.reset();
}

// An injected stopService replaces the named event. If the event cannot be opened, nothing is
// signalled.
void CMainThread::StopService() {
  if (parts_.stopService) {
    parts_.stopService();
    return;
  }
  if (auto event = OpenNamedEvent(stopEvent_)) event.value()->Set();
}

bool CMainThread::InitInstance() {
  rules_.LoadSchedules();
  serviceName_ = FwText(kStrServiceName);

  Packet& packet = *parts_.packet;
  // Without the library nothing else can work. The user is told, the service is asked to stop, and
  // the start ends before the INI file is read.
  if (packet.FwInitialize(0) == 0) {
    FW_ERROR(4, kUnitMainThread);
    Notify(kFirewallCaption, FwText(kStrDriverNotLoaded), kIconInformation);
    StopService();
    return false;
  }
  std::string iniPath;
  if (!ReadIniPath(iniPath)) {
    FW_ERROR(5, kUnitMainThread);
    return false;
  }
  IniFile ini;
  ini.SetPath(iniPath);
  uint32_t port = 0, logPort = 0;
  // A missing or unreadable INI file leaves both ports at 0. The control port then falls back to
  // the default below, and the log client keeps its own port.
  if (ini.Load()) {
    port = ini.GetUIntOrZero(ini::kServicePort, ini::kFwport);
    logPort = ini.GetUIntOrZero(ini::kServicePort, ini::kLogsUdpPort);
  } else {
    FW_ERROR(10, kUnitMainThread);
  }
  // A configured 70000 does not fit 16 bits and is replaced by kDefaultFirewallPort, as 0 is.
  if (port == 0 || port > 65535) {
    FW_ERROR(15, kUnitMainThread);
    port = kDefaultFirewallPort;
  }
  controlPort_ = static_cast<uint16_t>(port);

  ChannelCommands commands;
  commands.reloadRules = [this] { rules_.LoadRules(); };
  commands.reloadQos = [this] { ReloadQos(); };
  commands.unknown = [] { FW_ERROR(5, kUnitMainThread); };
  channel_ = std::make_unique<CommandChannel>(thread_, std::move(commands), parts_.pause);
  // listenPort overrides the configured port. A socket or listen failure ends the start here,
  // before logging, binding or rules.
  switch (channel_->Listen(parts_.listenPort.value_or(controlPort_))) {
    case CommandChannel::kSocketFailed:
      Notify(kFirewallCaption, FwText(kStrSocketCreateFailed), kIconInformation);
      FW_ERROR(30, kUnitMainThread);
      return false;
    case CommandChannel::kListenFailed:
      Notify(kFirewallCaption, FwText(kStrSocketListenFailed), kIconInformation);
      FW_ERROR(35, kUnitMainThread);
      return false;
    default:
      break;
  }

  // Only 1 to 65534 counts as a log port. Anything else, 0 included, passes 0, which keeps the
  // client's own port.
  unsigned usePort = logPort >= 1 && logPort <= 65534 ? logPort : 0;
  if (parts_.startLog) {
    parts_.startLog(usePort);
  } else {
    StartProcessLog(usePort);
  }

  rules_.Maps().Reset();
  // Unusable adapters stop the service as a missing driver does, and are also written to the log.
  if (binding_.BindAdapters() != kBindOk) {
    Notify(kFirewallCaption, FwText(kStrAdaptersUnusable), kIconInformation);
    ZR_LOG_ALWAYS(2, "%s", FwText(kStrAdaptersUnusable));
    StopService();
    return false;
  }
  // Rules are loaded and addresses pushed before the hit callback is registered, so hits arrive
  // only once the rule maps are filled.
  rules_.LoadRules();
  binding_.UpdateAddresses();
  packet.SetFwReadLogTimeOut(kLogReadTimeoutMs);
  // A failed registration is only logged, and the firewall runs on without hit reports.
  if (packet.PacketSetReadFwLogPacketCallback(
          [this](std::span<const uint8_t> reports) { return hitLog_.OnRuleHits(reports); }, 0) == 0)
    FW_ERROR(99, kUnitMainThread);
  // A QoS load error is logged with its own code and the start still succeeds. The QoS flag is set
  // whatever the load returned.
  if (uint32_t r = qos_.LoadQos(binding_.WanAdapters()); r != kQosOk) FW_ERROR(r, kUnitMainThread);
  packet.SetNewQosRuleFlag(1);
  return true;
}

void CMainThread::ExitInstance() {
  Packet& packet = *parts_.packet;
  {
    // The LAN and every WAN table are cleared inside one rule update, so the library may apply
    // them together when the block ends. Adapters of 0 are skipped.
    RuleUpdate update(packet);
    if (binding_.LanAdapter() != 0) (void)packet.ClearFwRuleTable(binding_.LanAdapter(), kClearAllKinds);
    for (uint32_t wan : binding_.WanAdapters())
      if (wan != 0) (void)packet.ClearFwRuleTable(wan, kClearAllKinds);
  }
  (void)packet.ClearServiceRule();
  // The shaping clear just before this sits outside any QoS load, so it removes every line's
  // shaping at once. The callback is then dropped before FwExitInitialize.
  if (packet.PacketSetReadFwLogPacketCallback(nullptr, 0) == 0) FW_ERROR(99, kUnitMainThread);
  if (packet.FwExitInitialize(0) == 0) FW_ERROR(100, kUnitMainThread);
  if (channel_) channel_->CloseAll();
}

void CMainThread::ReloadQos() {
  if (uint32_t r = qos_.LoadQos(binding_.WanAdapters()); r != kQosOk) FW_ERROR(r, kUnitMainThread);
}

// Rule reloads and address updates are handled here. Every other id goes to the channel, which
// calls the given handler for ids it does not know.
void CMainThread::OnMessage(const Message& m) {
  switch (m.id) {
    case FW_MSG_RELOAD_RULES:
      rules_.LoadRules();
      break;
    case FW_MSG_ADDRESSES:
      binding_.UpdateAddresses();
      break;
    default:
      if (channel_) channel_->Handle(m, [] { FW_ERROR(40, kUnitMainThread); });
      break;
  }
}

// No message within timeoutMs still counts as a normal turn (true). Only the quit id ends the
// loop.
bool CMainThread::PumpMessage(int timeoutMs) {
  auto m = thread_.Wait(timeoutMs);
  if (!m) return true;
  if (m->id == FW_MSG_QUIT) return false;
  OnMessage(*m);
  return true;
}

// ExitInstance runs whether or not InitInstance succeeded. The loop wakes at least every 100 ms to
// see a stop request.
bool CMainThread::Start() {
  return thread_.Start([this](MessageThread& self) {
    if (InitInstance()) {
      while (!self.StopRequested() && PumpMessage(100)) {
      }
    }
    ExitInstance();
  });
}

}  // namespace zr::fw
