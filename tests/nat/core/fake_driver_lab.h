// The lab the Linux driver link is tested in, all of it faked: a LAN and two
// Ethernet lines with their routers and DNS servers, the console's ini file
// named by the registry, and a scratch /proc for the port range.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "nat/core/DriverLinkLinux.h"
#include "nat/translate/Adapters.h"
#include "platform/arp/fake_arp_probe.h"
#include "platform/clock/fake_clock.h"
#include "platform/iptables/fake_queue_rules.h"
#include "platform/netlink/fake_netlink.h"
#include "platform/queue/fake_queue_capture.h"
#include "platform/registry/Registry.h"
#include "platform/registry/fake_registry.h"
#include "platform/resolv/DnsServers.h"
#include "platform/sender/fake_frame_sender.h"
#include "tests/nat/core/record_builder.h"

namespace zr::nat::test {

inline const MacAddress kLanMac{0x02, 0, 0, 0, 0, 0x01};
inline const MacAddress kWan1Mac{0x02, 0, 0, 0, 1, 0x01};
inline const MacAddress kWan2Mac{0x02, 0, 0, 0, 2, 0x01};
inline const MacAddress kRouter1{0x02, 0, 0, 0, 1, 0xfe};
inline const MacAddress kRouter2{0x02, 0, 0, 0, 2, 0xfe};
inline const MacAddress kHost{0x02, 0, 0, 0, 0, 0x10};

// The console's settings for the LAN and two lines, as key=value lines of
// [CtrSysinfo]; a test changes keys before writing the file.
inline std::map<std::string, std::string> LabSettings() {
  std::map<std::string, std::string> s = {
      {"LanAdpterDeviceName", "lan0"}, {"WanAdpterDeviceName", "wan1"}, {"WanAdpterDeviceName2", "wan2"},
      {"nIfUsed2", "1"},               {"LanIP", "3221225985"},       {"LanIPmask", "4294967040"},
      {"BankWidthAssignType", "0"},
  };
  for (int n = 1; n <= 4; ++n) {
    s["DownloadBankWidth" + std::to_string(n)] = "2048";
    s["VpnBandwidth" + std::to_string(n)] = "1024";
    s["Mtu" + std::to_string(n)] = "0";
  }
  return s;
}

class FakeDriverLab {
 public:
  // `portRange` is the host's ip_local_port_range ("LOW\tHIGH"); the
  // clock's tick starts at `tick`.
  explicit FakeDriverLab(const char* portRange, uint32_t tick = 5000) : clock(tick) {
    char tmpl[] = "/tmp/zr-driver-lab-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/proc/net/ipv4");
    std::ofstream(dir_ + "/proc/net/ipv4/ip_local_port_range") << portRange << "\n";
    netlink.interfaces = {
        FakeNetlink::Ethernet(2, "lan0", kLanMac, {{"192.0.2.1", 24}}),
        FakeNetlink::Ethernet(3, "wan1", kWan1Mac, {{"198.51.100.12", 24}}, "198.51.100.254"),
        FakeNetlink::Ethernet(4, "wan2", kWan2Mac, {{"203.0.113.9", 24}}, "203.0.113.1"),
    };
    netlink.neighbours[{3, Ip("198.51.100.254")}] = kRouter1;
    netlink.neighbours[{4, Ip("203.0.113.1")}] = kRouter2;
    dns.perName = {{"wan1", {Ip("198.51.100.53"), Ip("198.51.100.54")}}, {"wan2", {Ip("203.0.113.53")}}};
  }
  ~FakeDriverLab() {
    SetProcessRegistry(nullptr);
    std::filesystem::remove_all(dir_);
  }
  FakeDriverLab(const FakeDriverLab&) = delete;
  FakeDriverLab& operator=(const FakeDriverLab&) = delete;

  // The link's parts, every one of them a fake of this lab.
  DriverLinkLinuxParts Parts() {
    DriverLinkLinuxParts parts;
    parts.netlink = &netlink;
    parts.queue = &queue;
    parts.sender = &sender;
    parts.rules = &rules;
    parts.dns = &dns;
    parts.arp = &arp;
    parts.links = &links;
    parts.lineAddresses = &lineAddresses;
    parts.clock = &clock;
    parts.procSys = dir_ + "/proc";
    return parts;
  }

  // The registry names the console's ini file in the lab's folder.
  bool UseLabRegistry() {
    SetProcessRegistry(&registry);
    return static_cast<bool>(registry.SetValue(kConsoleKey, "inipath", RegValue::String(dir_ + "/ZRCtrl.ini")));
  }

  // Writes the ini file: [CtrSysinfo] from `settings`, then `more` as it is.
  void WriteIni(const std::map<std::string, std::string>& settings, const std::string& more = "") {
    std::ofstream ini(dir_ + "/ZRCtrl.ini");
    ini << "[CtrSysinfo]\n";
    for (auto& [k, v] : settings) ini << k << "=" << v << "\n";
    ini << more;
  }

  std::string dir_;
  FakeRegistry registry;
  FakeNetlink netlink;
  FakeQueueCapture queue;
  FakeFrameSender sender;
  FakeQueueRules rules;
  FakeDnsServers dns;
  FakeArpProbe arp;
  FakeDialupLinks links;
  LineAddressTable lineAddresses;
  FakeClock clock;
};

}  // namespace zr::nat::test
