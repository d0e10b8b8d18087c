// The engine's parts on a Linux gateway, built once by the program entry:
// the platform layers, the driver link over them, the translation side,
// the packet threads, the WAN-line work of the main loop and the
// diagnostic letters, and the hooks that let the manager drive them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "nat/core/NatManager.h"

namespace zr {
class ArpProbe;
class Clock;
class DnsServers;
class FrameSender;
class LinkCounters;
class Netlink;
class Pinger;
class QueueCapture;
class QueueRules;
namespace policy {
class DnatServerTable;
class IpMacBinding;
}  // namespace policy
}  // namespace zr

namespace zr::nat {

class AccessControl;
class DialupLinks;
class DriverLinkLinux;
class EnginePacketThreads;
class NatDiagnostics;
class NatTranslator;
class ServerMacProbe;
class WanLines;

struct NatProgramSettings {
  // Per-line DNS server files (<dir>/<line name>.conf); $ZR_RESOLV_DIR.
  std::string dnsSettingsDir;
  // Where pppd keeps its link files ($ZR_PPP_RUN_DIR, as for the dialer).
  std::string pppRunDir = "/run";
  // TCP aggregates taken from the queue and sent whole ($ZR_QUEUE_GSO=0
  // turns them off: then every packet is at most an MTU long and leaves as
  // it came, as before).
  bool aggregates = true;
};

class NatProgram {
 public:
  NatProgram(std::atomic<uint32_t>& threadsRunning, Clock& clock, const NatProgramSettings& settings);
  ~NatProgram();

  DriverLinkLinux& Driver() { return *driver_; }
  EnginePacketThreads& Threads() { return *threads_; }
  // The main loop's hooks into the lines, the diagnostics and the
  // translation side.
  NatHooks Hooks();

 private:
  Clock& clock_;
  std::unique_ptr<Netlink> netlink_;
  std::unique_ptr<QueueCapture> queue_;
  std::unique_ptr<FrameSender> sender_;
  std::unique_ptr<QueueRules> rules_;
  std::unique_ptr<DnsServers> dns_;
  std::unique_ptr<ArpProbe> arp_, serverArp_;
  std::unique_ptr<LinkCounters> counters_;
  std::unique_ptr<Pinger> pinger_;
  std::unique_ptr<DialupLinks> links_;
  std::unique_ptr<DriverLinkLinux> driver_;
  std::unique_ptr<policy::IpMacBinding> binding_;
  std::unique_ptr<policy::DnatServerTable> servers_;
  // Outlives the translator and the packet threads that use it.
  std::unique_ptr<AccessControl> access_;
  std::unique_ptr<NatTranslator> translator_;
  std::unique_ptr<ServerMacProbe> serverProbe_;
  std::unique_ptr<EnginePacketThreads> threads_;
  std::unique_ptr<WanLines> lines_;
  std::unique_ptr<NatDiagnostics> diagnostics_;
};

}  // namespace zr::nat
