#include "firewall/FirewallService.h"

#include <chrono>
#include <thread>

#include "firewall/FirewallStrings.h"
#include "firewall/PacketLinux.h"
#include "platform/clock/Clock.h"
#include "platform/events/NamedEvent.h"
#include "platform/log/LogFrame.h"
#include "platform/netlink/Netlink.h"
#include "platform/notify/Notify.h"
#include "runtime/Logging.h"

namespace zr::fw {

// ZRFWLOG.LOG goes to /var/log/zr/.
const ServiceNames kFirewallServiceNames{.serviceName = "VE Divezuzu",
                                         .displayName = "VE Divezuzu 1.0",
                                         .stopEvent = "VE Divezuzu Stop",
                                         .unitName = "zr-firewall",
                                         .logsDirectory = "zr",
                                         .configurationDirectory = "zr"};

namespace {
constexpr int kAddressPollTurns = 100;
constexpr int kAddressSettleMs = 100;
}  // namespace

ServiceLoop::ServiceLoop(const Clock& clock, Netlink& netlink, Hooks hooks)
    : clock_(clock), netlink_(netlink), hooks_(std::move(hooks)) {
  if (!hooks_.sleep) hooks_.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

ServiceLoop::~ServiceLoop() = default;

void ServiceLoop::OpenWatch() {
  auto watch = netlink_.Watch();
  if (watch) watch_ = std::move(watch.value());
}

void ServiceLoop::Turn() {
  if (!watch_) OpenWatch();
  if (watch_) {
    auto changed = watch_->Drain();
    if (!changed) {
      // A watch that cannot be read is opened afresh at the next turn.
      watch_.reset();
    } else if (*changed) {
      // Addresses settle a moment after the notice.
      hooks_.sleep(kAddressSettleMs);
      hooks_.post(FW_MSG_ADDRESSES);
    }
  }
  if (++turns_ % kAddressPollTurns == 0 && hooks_.addressesPending && hooks_.addressesPending())
    hooks_.post(FW_MSG_ADDRESSES);

  // Twice an hour the rules are checked against their schedules; the loop
  // sees second 0 several times, the reload is asked for once.
  std::tm now = clock_.LocalNow();
  int minuteOfDay = now.tm_hour * 60 + now.tm_min;
  if (now.tm_sec == 0 && (now.tm_min == 0 || now.tm_min == 30) && minuteOfDay != lastReload_) {
    hooks_.post(FW_MSG_RELOAD_RULES);
    lastReload_ = minuteOfDay;
  }
}

FirewallService::FirewallService(FirewallParts parts) : ServiceHost(kFirewallServiceNames), parts_(std::move(parts)) {}

int FirewallService::Run(int argc, char** argv) {
  ReportStatus(kServiceStartPending, 3000, 0);
  auto created = CreateNamedEvent(StopEventName(), /*manualReset=*/true, /*initiallySet=*/false);
  if (!created) {
    Notify(kFirewallCaption, created.error().text, kIconStop);
    return 0;
  }
  if (created->alreadyExisted) {
    Notify(kFirewallCaption, FwText(kStrAlreadyRunning), kIconWarning);
    return 0;
  }
  std::unique_ptr<NamedEvent> stopEvent = std::move(created->event);
  const Clock& clock = parts_.clock ? *parts_.clock : ProcessClock();
  {
    CMainThread mainThread(parts_, StopEventName());
    mainThread.Start();
    ReportStatus(kServiceRunning, 3000, 0);
    ServiceLoop loop(clock, *parts_.netlink,
                     {[&mainThread](uint32_t m) { mainThread.Post(m); },
                      [&mainThread] { return mainThread.AddressesPending(); }, nullptr});
    loop.OpenWatch();
    while (!stopEvent->Wait(50)) loop.Turn();
    mainThread.PostQuit();
    // The exit sequence takes our rules out of the kernel: wait for it.
    mainThread.WaitEnd(30000);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

void FirewallService::Stop() {
  ReportStatus(kServiceStopPending, 5000, 0);
  if (auto event = OpenNamedEvent(StopEventName())) event.value()->Set();
}

int FirewallMain(int argc, char** argv) {
  // The log client answers from the start on the default port, so that a
  // failure before the configured port is known still reaches the collector.
  LogRelayClient log;
  log.SetUDPPort(kDefaultLogPort, "127.0.0.1");
  (void)log.Init();
  SetLogModule(kModuleFirewall);
  SetLogClient(&log);

  std::unique_ptr<Netlink> netlink = MakeLinuxNetlink();
  std::unique_ptr<Packet> packet = MakeLinuxPacket(PacketLinuxSettings{});
  FirewallParts parts;
  parts.packet = packet.get();
  parts.netlink = netlink.get();
  int code;
  {
    FirewallService service(std::move(parts));
    code = service.ParseCommandLine(argc, argv);
  }
  SetLogClient(nullptr);
  return code;
}

}  // namespace zr::fw
