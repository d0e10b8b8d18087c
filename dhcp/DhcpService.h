// LanDhcp as a service of the shared host: Run creates the single-instance
// stop event "ZR LanDHCP Stop", starts the CMainThread and waits for the
// event; the CMainThread's start routine brings up the log client, the
// timer, the console channel and the DHCP server, and its stop routine
// takes them down in reverse and sets the stop event, so a failed start
// ends the whole service.
#pragma once

#include <functional>
#include <memory>

#include "dhcp/ControlChannel.h"
#include "dhcp/DhcpServer.h"
#include "dhcp/Messager.h"
#include "dhcp/Timer.h"
#include "runtime/Logging.h"
#include "runtime/ServiceHost.h"

namespace zr::dhcp {

extern const ServiceNames kDhcpServiceNames;

// LanDhcp always logs to this port and reads no setting for it.
inline constexpr unsigned kDhcpLogPort = 1965;

// What the service is built from; the program wires the Linux pieces.
struct DhcpServiceParts {
  DhcpServerParts server;  // the clock, timer and messenger are the process's
  std::function<uint16_t()> readControlPort = ReadDhcpControlPort;
  // The log client of the start routine, ready to send (default: UDP to
  // 127.0.0.1:1965).
  std::function<std::unique_ptr<LogRelayClient>()> makeLog;
};

class CMainThread {
 public:
  CMainThread(const DhcpServiceParts& parts, const char* stopEvent);
  ~CMainThread();
  CMainThread(const CMainThread&) = delete;
  CMainThread& operator=(const CMainThread&) = delete;

  // Starts the thread; its start routine runs on it.
  bool Start();
  void PostQuit() { thread_.Post(kMsgQuit); }
  // Waits at most timeoutMs for the stop routine to have run.
  bool WaitEnd(int timeoutMs) { return thread_.Stop(timeoutMs); }

 private:
  bool StartRoutine();
  void StopRoutine();

  const DhcpServiceParts& parts_;
  const char* stopEvent_;
  std::unique_ptr<LogRelayClient> log_;
  std::unique_ptr<CZRCMD> control_;
  std::unique_ptr<DHCPServer> server_;
  MessageThread thread_{"zr-dhcp-main", 64};
};

class LanDhcpService final : public ServiceHost {
 public:
  explicit LanDhcpService(DhcpServiceParts parts);
  int Run(int argc, char** argv) override;
  void Stop() override;

 private:
  DhcpServiceParts parts_;
};

// The program: the process-wide timer and messenger, the Linux socket and
// netlink, and the service host over the command line. makeProbe gives the
// probes (the ARP probe; the benchmark's build gives one that never
// answers, so that the wire time of the probe is left out).
int LanDhcpMain(int argc, char** argv, std::function<std::unique_ptr<ArpProbe>()> makeProbe);

}  // namespace zr::dhcp
