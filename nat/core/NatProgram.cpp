/*
 * Builds the Linux engine: the platform parts, a DriverLinkLinux over them, then the policy
 * tables, access control, translator, server MAC probe, packet threads, WAN line watcher and
 * diagnostics, each built on the driver. Later parts take references or pointers to earlier ones,
 * so the construction order matters. Hooks() hands the main loop closures over this object that
 * reach these parts.
 */
#include "nat/core/NatProgram.h"

#include <arpa/inet.h>

#include "nat/core/DriverLinkLinux.h"
#include "nat/core/EnginePacketThreads.h"
#include "nat/core/NatDiagnostics.h"
#include "nat/core/NatSettings.h"
#include "nat/core/WanLines.h"
#include "nat/translate/AccessControl.h"
#include "nat/translate/Adapters.h"
#include "nat/translate/NatTranslator.h"
#include "platform/arp/ArpProbe.h"
#include "platform/iptables/QueueRules.h"
#include "platform/netlink/Netlink.h"
#include "platform/ping/Ping.h"
#include "platform/queue/QueueCapture.h"
#include "platform/resolv/DnsServers.h"
#include "platform/sender/FrameSender.h"
#include "platform/sysfs/LinkCounters.h"
#include "policy/IpMacBinding.h"
#include "runtime/IniFile.h"
#include "runtime/LogDir.h"

namespace zr::nat {

namespace {

// The Ethernet address of a port-mapped server: one ARP request on the LAN
// from the gateway's own LAN address.
class LanServerMacProbe final : public ServerMacProbe {
 public:
  LanServerMacProbe(DriverLink& driver, ArpProbe& arp) : driver_(driver), arp_(arp) {}
  // The probe is usable only while a LAN adapter is bound.
  bool Available() override { return driver_.Bindings().lanAdapter != kNoAdapter; }
  std::optional<MacAddress> Probe(uint32_t address) override {
    ArpRequest request;
    request.ifindex = driver_.Bindings().lanAdapter;
    // Addresses are kept in host order; the ARP request takes them in network order.
    request.target = htonl(address);
    request.sender = htonl(driver_.Bindings().lanBoundIp);
    auto mac = arp_.Probe(request);
    // No reply yields nullopt.
    if (!mac) return std::nullopt;
    return *mac;
  }

 private:
  DriverLink& driver_;
  ArpProbe& arp_;
};

}  // namespace

// An empty dnsSettingsDir falls back to kDefaultDnsSettingsDir.
NatProgram::NatProgram(std::atomic<uint32_t>& threadsRunning, Clock& clock, const NatProgramSettings& settings)
    : clock_(clock),
      netlink_(MakeLinuxNetlink()),
      queue_(MakeLinuxQueueCapture()),
      sender_(MakeLinuxFrameSender(settings.aggregates)),
      rules_(MakeIptablesQueueRules()),
      dns_(MakeFileDnsServers(settings.dnsSettingsDir.empty() ? kDefaultDnsSettingsDir : settings.dnsSettingsDir)),
      arp_(MakeLinuxArpProbe()),
      serverArp_(MakeLinuxArpProbe()),
      counters_(MakeSysfsLinkCounters()),
      pinger_(MakeSystemPinger()),
      links_(MakePppdLinks(settings.pppRunDir)) {
  // The driver gets raw pointers; the parts stay owned by this program's members.
  DriverLinkLinuxParts parts;
  parts.netlink = netlink_.get();
  parts.queue = queue_.get();
  parts.sender = sender_.get();
  parts.rules = rules_.get();
  parts.dns = dns_.get();
  parts.arp = arp_.get();
  parts.links = links_.get();
  parts.lineAddresses = &ProcessLineAddresses();
  parts.clock = &clock;
  parts.aggregates = settings.aggregates;
  // The driver is built before every part below that takes *driver_.
  driver_ = std::make_unique<DriverLinkLinux>(parts);

  binding_ = std::make_unique<policy::IpMacBinding>();
  servers_ = std::make_unique<policy::DnatServerTable>();
  AccessControlParts access;
  access.clock = &clock;
  access.schedule = &ProcessScheduleClock();
  access.urlLogDirectory = LogDirectory() + "UrlLog/";
  // The URL endings the log leaves out are read once, from the console's
  // own ini file, so that the console's configuration alone sets them.
  std::string iniPath;
  // When the ini path cannot be read, unloggedEndings keeps its default.
  if (ReadIniPath(iniPath)) access.unloggedEndings = ReadUnloggedEndings(iniPath);
  access_ = std::make_unique<AccessControl>(std::move(access));
  translator_ = std::make_unique<NatTranslator>(*driver_, clock, *binding_, *servers_);
  // A raw pointer: access_ keeps ownership.
  translator_->SetAccessControl(access_.get());
  // Inbound packets belong to the line that owns their destination among
  // all of its addresses, not only its first.
  translator_->SetLineOfAddress([](uint32_t address) { return LineOfAddress(htonl(address)); });
  // The server probe has its own ArpProbe, separate from the driver's arp_.
  serverProbe_ = std::make_unique<LanServerMacProbe>(*driver_, *serverArp_);

  // The translator serves as the PacketHandlers, and threadsRunning is the run flag shared with
  // the manager.
  threads_ = std::make_unique<EnginePacketThreads>(*driver_, *translator_, threadsRunning, clock);
  lines_ = std::make_unique<WanLines>(WanLinesParts{driver_.get(), netlink_.get(), counters_.get(), pinger_.get(), &clock});
  // The pool is fetched through a lambda because each Start makes a new one, so a pointer taken
  // now would go stale.
  diagnostics_ = std::make_unique<NatDiagnostics>(*driver_, [this] { return threads_->Pool(); }, &translator_->Sessions());
}

NatProgram::~NatProgram() = default;

// Every hook captures this, so none may be called once this program is destroyed.
NatHooks NatProgram::Hooks() {
  NatHooks hooks;
  hooks.updateLineAddresses = [this] { lines_->UpdateLineAddresses(); };
  hooks.retryAddressUpdate = [this] { return lines_->RetryAddressUpdate(); };
  hooks.addressListChanged = [this] { return lines_->AddressListChanged(); };
  hooks.sampleLineStats = [this] { lines_->SampleLineStats(); };
  hooks.primeLines = [this] { lines_->PrimeLines(); };
  hooks.resolveServerMacs = [this] { ResolveDnatServerMacs(*servers_, *serverProbe_); };
  hooks.reloadBinding = [this] { translator_->ReloadIpMacBinding(); };
  hooks.reloadPolicy = [this] { access_->LoadAccessPolicy(driver_->ConsoleDir()); };
  hooks.releasePolicy = [this] { access_->ReleaseAccessPolicy(); };
  hooks.sendTrafficReport = [this] { access_->SendTrafficReport(translator_->Sessions()); };
  hooks.dailyUrlLogCheck = [this] { access_->DeleteUrlLogFile(); };
  hooks.setUrlReport = [this](bool on) { access_->SetUrlReport(on); };
  hooks.saveServerMacs = [this] {
    // The server MAC table is written only when a console directory is known.
    if (!driver_->ConsoleDir().empty()) policy::WriteIpMacTable(*servers_, driver_->ConsoleDir(), true, clock_);
  };
  hooks.diagnostic = [this](char letter, SocketServer& server, unsigned index) {
    // Diagnostic letters go to NatDiagnostics, which answers on the given socket index.
    diagnostics_->Answer(letter, server, index);
  };
  return hooks;
}

}  // namespace zr::nat
