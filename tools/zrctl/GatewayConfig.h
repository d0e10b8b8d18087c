// The whole configuration of the gateway as zrctl holds it: the records of
// every console file (the console library's own types) and the settings of
// the ini files and the registry. apply builds it from the readable
// configuration and writes it out; show reads it back from the files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "console/AccessFiles.h"
#include "console/AddressText.h"
#include "console/DhcpFiles.h"
#include "console/FilterRuleFile.h"
#include "console/IpMacFiles.h"
#include "console/NaptRuleFile.h"
#include "console/QosRuleFile.h"
#include "console/ScheduleFile.h"
#include "console/WebFiles.h"

namespace zr::zrctl {

inline constexpr const char* kDefaultConsoleDir = "/etc/zr/console";
// WanAdpter of a dial-up line: the firewall finds such a line by this name.
inline constexpr const char* kDialUpAdapter = "TARVEXS_NDIS_WAN_ADAPTER";

struct ServicePorts {
  uint32_t nat = 963;
  uint32_t firewall = 964;
  uint32_t dhcp = 1966;
  uint32_t console = 1961;  // Ctrport
  uint32_t log = 1965;
  uint32_t report = 1961;   // PortForUDPConnect
  uint32_t ftpControl = 21;
  uint32_t ftpData = 20;
  bool operator==(const ServicePorts&) const = default;
};

struct NatTimeouts {
  uint32_t tcpMs = 120000;
  uint32_t udpMs = 60000;
  uint32_t icmpMs = 120000;
  bool operator==(const NatTimeouts&) const = default;
};

struct LanSettings {
  std::string interface;
  uint32_t address = 0;
  uint32_t mask = 0;
  console::Mac mac{};
  bool operator==(const LanSettings&) const = default;
};

struct WanLine {
  std::string interface;  // WanAdpterDeviceName[N]
  bool dialUp = false;    // WanAdpter[N] is kDialUpAdapter, else the interface
  bool inUse = true;      // nIfUsedN (line 1 is always in use)
  console::Mac mac{};
  uint32_t downloadKbps = 0;
  uint32_t vpnKbps = 0;
  uint32_t mtu = 1500;
  uint32_t address = 0, mask = 0, gateway = 0;  // 0: not given
  std::vector<uint32_t> dns;                     // at most 2
  bool operator==(const WanLine&) const = default;
};

struct QosSettings {
  bool enabled = false;  // QosBWAD.ini EnableVpnQosService
  uint32_t baseNumber = 1000;
  uint32_t freePacket = 40;
  uint32_t sendQueue = 80;
  int32_t p = 100, i = 100, d = 100;
  std::array<uint32_t, 4> levelScales{1, 2, 4, 8};
  std::vector<console::QosRuleRecord> sendRules;
  std::vector<console::QosRuleRecord> receiveRules;
  bool operator==(const QosSettings&) const = default;
};

struct DhcpSettings {
  std::string poolName;
  uint32_t poolStart = 0, poolEnd = 0;  // both 0: the DHCP service does not start
  uint32_t mask = 0;
  std::vector<uint32_t> gateways;  // at most 4
  std::vector<uint32_t> dns;       // at most 4
  std::vector<uint32_t> wins;      // at most 2
  std::vector<console::DhcpRange> ranges;
  std::vector<console::HoldRecord> reservations;
  bool operator==(const DhcpSettings&) const = default;
};

// One dial-up entry. The credentials are held enciphered (the registry's
// form); the clear text exists only while apply reads the configuration.
struct DialEntry {
  std::string name;
  std::string userEnciphered;
  std::string passwordEnciphered;
  bool operator==(const DialEntry&) const = default;
};

struct DialerSettings {
  bool autoDial = false;
  std::vector<DialEntry> entries;  // slots dial0 .. dial3 in order
  bool operator==(const DialerSettings&) const = default;
};

struct GatewayConfig {
  std::string consoleDir = kDefaultConsoleDir;
  ServicePorts ports;
  NatTimeouts timeouts;
  LanSettings lan;
  std::vector<WanLine> wan;  // 1 to 4 lines
  int32_t lineSelection = 0;  // BankWidthAssignType
  std::vector<std::string> unloggedEndings;  // CtrIfVisual
  std::vector<console::PortMapRecord> portMappings;
  std::vector<console::ServiceSet> serviceSets;
  console::UserDefineFile access;  // switches and user groups
  std::vector<console::Schedule> schedules;
  std::vector<console::WebPortRecord> webPorts;
  std::vector<console::UrlList> urlLists;
  console::IpMacBindingFile ipMac;
  int32_t filterLevel = 1;  // [SL] SetLevel
  std::array<console::FilterRuleFile, 4> filterFiles;
  QosSettings qos;
  DhcpSettings dhcp;
  DialerSettings dialer;
  bool operator==(const GatewayConfig&) const = default;
};

}  // namespace zr::zrctl
