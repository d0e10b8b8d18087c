/*
 * Runs LanDhcp as a host service. LanDhcpMain builds the process-wide timer, messenger and netlink
 * on its own stack, wires them into DhcpServiceParts and lets the service host parse the command
 * line. The service is destroyed before the timer and the cleaner stop, so those objects outlive
 * it. Run waits on the stop event while CMainThread's thread builds and destroys the log client,
 * console channel and server. Stop only sets the event; Run's wait then posts the quit and waits
 * for the stop routine.
 */
#include "dhcp/DhcpService.h"

#include <chrono>
#include <thread>

#include "dhcp/DhcpStrings.h"
#include "platform/events/NamedEvent.h"
#include "platform/log/LogFrame.h"
#include "platform/notify/Notify.h"
#include "runtime/IniFile.h"

namespace zr::dhcp {

const ServiceNames kDhcpServiceNames{.serviceName = "ZR LanDHCP",
                                     .displayName = "ZR LanDHCP 1.0",
                                     .stopEvent = "ZR LanDHCP Stop",
                                     .unitName = "zr-landhcp",
                                     .logsDirectory = "zr",
                                     .configurationDirectory = "zr"};

CMainThread::CMainThread(const DhcpServiceParts& parts, const char* stopEvent)
    : parts_(parts), stopEvent_(stopEvent) {}

CMainThread::~CMainThread() { thread_.Stop(); }

bool CMainThread::Start() {
  // StopRoutine runs even when StartRoutine fails, so whatever was built is torn down and the stop
  // event is set.
  return thread_.Start([this](MessageThread& self) {
    if (StartRoutine()) {
      while (!self.StopRequested()) {
        auto m = self.Wait(100);
        if (m && m->id == kMsgQuit) break;
      }
    }
    StopRoutine();
  });
}

// The steps go in dependency order. The log client comes first so later failures can be logged.
// The timer starts before the server, whose Start adds the sweep timer. The console channel comes
// before the server, whose notices go to its thread.
bool CMainThread::StartRoutine() {
  if (parts_.makeLog) {
    log_ = parts_.makeLog();
  } else {
    log_ = std::make_unique<LogRelayClient>();
    log_->SetUDPPort(kDhcpLogPort, "127.0.0.1");
    log_->Init();  // a collector that is not there only loses the lines
  }
  if (!log_) {
    Notify(kDhcpCaption, "init log failed!", kIconStop);
    return false;
  }
  SetLogModule(kModuleDhcp);
  SetLogClient(log_.get());

  std::string iniPath;
  if (!ReadIniPath(iniPath)) {
    NotifyDhcpString(kDhcpCaption, kStrRegistryFailed, kIconStop);
    return false;
  }
  const std::string consoleDir = DirectoryOf(iniPath);

  if (!parts_.server.timer->Start()) {
    Notify(kDhcpCaption, "g_Timer Thread Failed!", kIconStop);
    return false;
  }

  control_ = std::make_unique<CZRCMD>(*parts_.server.messager, parts_.readControlPort);
  if (!control_->Start()) {
    NotifyDhcpString(kDhcpCaption, kStrCtrlThreadFailed, kIconStop);
    return false;
  }

  // The server gets its own copy of the server parts.
  server_ = std::make_unique<DHCPServer>(parts_.server);
  server_->Configure(consoleDir, &control_->Thread());
  control_->SetServer(server_.get());
  if (!server_->Start()) return false;  // Start has said why

  ZR_LOG(0, "DHCP Start!");
  return true;
}

// The server is unhooked from the console before it stops, so no console call reaches a server
// being taken down; the log client is detached before it is destroyed.
void CMainThread::StopRoutine() {
  if (server_) {
    if (control_) control_->SetServer(nullptr);
    server_->Stop();
    server_.reset();
  }
  if (control_) {
    control_->End();
    control_.reset();
  }
  ZR_LOG(0, "DHCP End!");
  SetLogClient(nullptr);
  log_.reset();
  // Setting the event is what ends Run's polling loop when the start failed.
  if (auto event = OpenNamedEvent(stopEvent_)) event.value()->Set();
}

LanDhcpService::LanDhcpService(DhcpServiceParts parts) : ServiceHost(kDhcpServiceNames), parts_(std::move(parts)) {}

int LanDhcpService::Run(int argc, char** argv) {
  ReportStatus(kServiceStartPending, 3000, 0);
  // The event is manual reset, so once Stop or the stop routine sets it, it stays set for Run's
  // polling loop.
  auto created = CreateNamedEvent(StopEventName(), /*manualReset=*/true, /*initiallySet=*/false);
  if (!created) {
    Notify(ServiceName(), created.error().text, kIconStop);
    return 0;
  }
  // The event already existing means another instance holds it, so this one exits with 0.
  if (created->alreadyExisted) {
    ShowServiceMessage("This app instance has exists!", kIconWarning);
    return 0;
  }
  std::unique_ptr<NamedEvent> stopEvent = std::move(created->event);

  {
    // The scope makes CMainThread's destructor stop its thread before Run sleeps and returns; when
    // Start fails there is no wait.
    CMainThread mainThread(parts_, StopEventName());
    if (mainThread.Start()) {
      ReportStatus(kServiceRunning, 3000, 0);
      // Polls the event every 50 ms.
      while (!stopEvent->Wait(50)) {
      }
      mainThread.PostQuit();
      // Waits at most 60 s for the stop routine; the destructor then stops the thread.
      mainThread.WaitEnd(60000);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

void LanDhcpService::Stop() {
  ReportStatus(kServiceStopPending, 5000, 0);
  if (auto event = OpenNamedEvent(StopEventName())) event.value()->Set();
}

int LanDhcpMain(int argc, char** argv, std::function<std::unique_ptr<ArpProbe>()> makeProbe) {
  // The process-wide timer and messenger: the messenger's cleaner runs from
  // the start, the timer's thread from the service's start routine.
  CTimer timer(ProcessClock());
  CMessager messager(ProcessClock());
  messager.StartCleaner();
  std::unique_ptr<Netlink> netlink = MakeLinuxNetlink();

  DhcpServiceParts parts;
  parts.server.clock = &ProcessClock();
  parts.server.timer = &timer;
  parts.server.messager = &messager;
  parts.server.netlink = netlink.get();
  parts.server.makeProbe = std::move(makeProbe);
  parts.server.openSocket = OpenLinuxDhcpSocket;

  int code;
  {
    LanDhcpService service(std::move(parts));
    code = service.ParseCommandLine(argc, argv);
  }
  // The service, and with it every user of the timer and messenger, is gone by this point.
  timer.Stop();
  messager.StopCleaner();
  return code;
}

}  // namespace zr::dhcp
