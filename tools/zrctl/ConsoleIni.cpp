/*
 * Maps GatewayConfig to and from its three ini files: the main console ini, DHCP.ini and the QoS
 * ini. Each Write function emits every key through IniWriter in a fixed layout and fills absent
 * WAN lines and short lists with empty texts and zeros. Each Read function fills its part of the
 * config from an IniFile and adjusts values as the services take them, so reading a file and
 * writing it again need not give back the same text. The reads fail only on an out-of-range port
 * or a MAC text that does not parse.
 */
#include "tools/zrctl/ConsoleIni.h"

#include "console/AddressText.h"
#include "console/IniWriter.h"
#include "runtime/ConsoleKeys.h"

#include <algorithm>
#include <optional>

namespace zr::zrctl {

namespace {

// DHCP.ini's keys; the other files' keys are the catalogue's (runtime/ConsoleKeys.h).
constexpr const char* kPoolName = "IPPoolName";
constexpr const char* kPoolStart = "IPPoolStart";
constexpr const char* kPoolEnd = "IPPoolEnd";
constexpr const char* kPoolMask = "IPPoolMask";
constexpr const char* kPoolGateway = "IPPoolGetWay_";  // _1 .. _4
constexpr const char* kPoolDns = "IPPoolDns_";         // _1 .. _4
constexpr const char* kPoolWins = "IPPoolWins_";       // _1 .. _2

// What the gateway adds to [CtrSysinfo] on Linux, numbered 1..4 like
// DownloadBankWidthN: the address, mask and gateway a WAN line is meant to
// have (for those who build the line) and its two DNS servers (the NAT's
// DNS relay asks them instead of /etc/resolv.conf).
constexpr const char* kWanIp = "WanIP";
constexpr const char* kWanIpMask = "WanIPmask";
constexpr const char* kWanGateway = "WanGateway";
constexpr const char* kFirstDns = "FirstDns";
constexpr const char* kSecondDns = "SecondDns";

using ini::LineKey;
using ini::NumberedKey;

// Splits on either separator, so a path with backslashes also gives its last part; a path with
// neither is returned whole.
std::string FileName(const IniFile& ini) {
  const std::string& p = ini.Path();
  size_t slash = p.find_last_of("/\\");
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

Error BadValue(const IniFile& ini, const std::string& section, const std::string& key, const std::string& why) {
  return MakeError(EINVAL, FileName(ini) + ": [" + section + "] " + key + ": " + why);
}

// An empty text is the zero MAC only for an optional key; for a required key an empty text goes to
// ParseMacText like any other.
Result<console::Mac> MacKey(const IniFile& ini, const char* section, const std::string& key, bool required) {
  std::string text = ini.GetString(section, key);
  if (text.empty() && !required) return console::Mac{};
  auto mac = console::ParseMacText(text);
  if (!mac) return BadValue(ini, section, key, "\"" + text + "\" is not a MAC text (29 characters, \"0x02-0x00-...\")");
  return *mac;
}

}  // namespace

std::string WriteMainIni(const GatewayConfig& c) {
  using namespace ini;
  console::IniWriter w;
  w.Comment("Written by zrctl apply: change the configuration and apply it again.");
  w.Section(kServicePort);
  w.Key(kNatport, c.ports.nat);
  w.Key(kFwport, c.ports.firewall);
  w.Key(kDhcpPort, c.ports.dhcp);
  w.Key(kCtrport, c.ports.console);
  w.Key(kLogsUdpPort, c.ports.log);
  w.Section(kNatCfg);
  w.Key(kFtpListen, c.ports.ftpControl);
  w.Key(kFtpConnect, c.ports.ftpData);
  w.Section(kPortUdpConnect);
  w.Key(kPortForUdpConnect, c.ports.report);
  w.Section(kCtrIfVisual);
  // The count comes before the numbered entries because the reader fetches exactly that many Temp
  // keys.
  w.Key(kCount, static_cast<uint32_t>(c.unloggedEndings.size()));
  for (size_t i = 0; i < c.unloggedEndings.size(); ++i) w.Key(NumberedKey(kTemp, static_cast<int>(i + 1)), c.unloggedEndings[i]);
  w.Section(kSetLevelSection);
  w.Key(kSetLevel, c.filterLevel);
  w.Section(kCtrSysinfo);
  w.Key(kLanIp, c.lan.address);
  w.Key(kLanIpMask, c.lan.mask);
  w.Key(kLanAdpterDeviceName, c.lan.interface);
  // Both LAN adapter keys get the interface name.
  w.Key(kLanAdpter, c.lan.interface);
  w.Key(kLanMac, console::FormatMacText(c.lan.mac));
  w.Key(kBankWidthAssignType, c.lineSelection);
  // A line the config lacks is written from a default WanLine, so every numbered key exists up to
  // kWanLines.
  static const WanLine kNoLine{};
  for (int n = 1; n <= kWanLines; ++n) {
    bool present = n <= static_cast<int>(c.wan.size());
    const WanLine& l = present ? c.wan[n - 1] : kNoLine;
    if (n > 1) w.Key(NumberedKey(kNIfUsed, n), static_cast<uint32_t>(present && l.inUse ? 1 : 0));
    w.Key(LineKey(kWanAdpterDeviceName, n), l.interface);
    // An absent line gets an empty adapter, and a dial-up line gets the dial-up marker instead of
    // its interface; ReadMainIni tells dial-up lines by that marker.
    w.Key(LineKey(kWanAdpter, n), !present ? "" : l.dialUp ? kDialUpAdapter : l.interface.c_str());
    // The firewall wants all four MAC texts, whether a line is used or not.
    w.Key(LineKey(kWanMac, n), console::FormatMacText(l.mac));
    w.Key(NumberedKey(kDownloadBankWidth, n), l.downloadKbps);
    w.Key(NumberedKey(kVpnBandwidth, n), l.vpnKbps);
    // An absent line writes an MTU of 0, whatever the default WanLine holds.
    w.Key(NumberedKey(kMtu, n), present ? l.mtu : 0u);
    w.Key(NumberedKey(kWanIp, n), l.address);
    w.Key(NumberedKey(kWanIpMask, n), l.mask);
    w.Key(NumberedKey(kWanGateway, n), l.gateway);
    // A missing DNS server is written as 0, which ReadMainIni drops, so a single server reads back
    // as a one-element list.
    w.Key(NumberedKey(kFirstDns, n), l.dns.size() > 0 ? l.dns[0] : 0u);
    w.Key(NumberedKey(kSecondDns, n), l.dns.size() > 1 ? l.dns[1] : 0u);
  }
  w.Key(kBaseNumber, c.qos.baseNumber);
  w.Key(kFreePacket, c.qos.freePacket);
  w.Key(kSendQueue, c.qos.sendQueue);
  w.Key(kQosP, c.qos.p);
  w.Key(kQosI, c.qos.i);
  w.Key(kQosD, c.qos.d);
  w.Section(kPriorityLeavel);
  for (int n = 1; n <= 4; ++n) w.Key(LeavelScaleKey(n), c.qos.levelScales[n - 1]);
  return w.Text();
}

std::string WriteDhcpIni(const GatewayConfig& c) {
  console::IniWriter w;
  w.Comment("Written by zrctl apply: change the configuration and apply it again.");
  w.Section(ini::kDhcpSection);
  w.Key(kPoolName, c.dhcp.poolName);
  w.Key(kPoolStart, c.dhcp.poolStart);
  w.Key(kPoolEnd, c.dhcp.poolEnd);
  w.Key(kPoolMask, c.dhcp.mask);
  // Writes exactly count keys: missing values become 0 and values past count are not written, so
  // five DNS servers keep only the first four.
  auto list = [&](const char* base, const std::vector<uint32_t>& values, size_t count) {
    for (size_t i = 0; i < count; ++i) w.Key(NumberedKey(base, static_cast<int>(i + 1)), i < values.size() ? values[i] : 0u);
  };
  list(kPoolGateway, c.dhcp.gateways, 4);
  list(kPoolDns, c.dhcp.dns, 4);
  list(kPoolWins, c.dhcp.wins, 2);
  return w.Text();
}

std::string WriteQosIni(const GatewayConfig& c) {
  console::IniWriter w;
  w.Comment("Written by zrctl apply: change the configuration and apply it again.");
  w.Section(ini::kQosParameters);
  w.Key(ini::kEnableVpnQosService, c.qos.enabled);
  return w.Text();
}

Status ReadMainIni(const IniFile& f, GatewayConfig& c) {
  using namespace ini;
  auto number = [&](const NumberSetting& s) { return static_cast<uint32_t>(ReadNumber(f, s)); };
  // A port outside its range is damage: apply never writes one, and each
  // service would take it differently (a negative one wraps for some).
  std::optional<Error> badPort;
  // Records only the first bad port but goes on reading the rest, storing each value cast to
  // uint32_t. A value of -1 for the NAT port gives "-1 is not a port (1 to 65535)"; the log port
  // is capped at 65534.
  auto port = [&](const NumberSetting& s, uint32_t& into, int64_t max = 65535) {
    int64_t v = ReadNumber(f, s);
    if ((v < 1 || v > max) && !badPort) {
      badPort = BadValue(f, s.section, s.key, std::to_string(v) + " is not a port (1 to " + std::to_string(max) + ")");
    }
    into = static_cast<uint32_t>(v);
  };
  port(kNatNatport, c.ports.nat);
  port(kFwFwport, c.ports.firewall);
  port(kDhcpDhcpPort, c.ports.dhcp);
  port(kDhcpCtrport, c.ports.console);
  port(kNatLogsUdpPort, c.ports.log, 65534);
  port(kNatFtpListen, c.ports.ftpControl);
  port(kNatFtpConnect, c.ports.ftpData);
  port(kNatPortForUdpConnect, c.ports.report);
  // Returned before anything below is read, so the rest of c keeps its old values.
  if (badPort) return *badPort;
  c.unloggedEndings.clear();
  int32_t count = f.GetIntOrZero(kCtrIfVisual, kCount);
  // At most 1000 entries are read; a count of zero or below gives an empty list.
  for (int32_t i = 1; i <= count && i <= 1000; ++i) c.unloggedEndings.push_back(f.GetString(kCtrIfVisual, NumberedKey(kTemp, i)));
  c.filterLevel = f.GetIntOrZero(kSetLevelSection, kSetLevel);
  c.lan.address = f.GetUIntOrZero(kCtrSysinfo, kLanIp);
  c.lan.mask = f.GetUIntOrZero(kCtrSysinfo, kLanIpMask);
  c.lan.interface = f.GetString(kCtrSysinfo, kLanAdpterDeviceName);
  auto lanMac = MacKey(f, kCtrSysinfo, kLanMac, true);
  if (!lanMac) return lanMac.error();
  c.lan.mac = *lanMac;
  c.lineSelection = static_cast<int32_t>(ReadNumber(f, kNatBankWidthAssignType));
  c.wan.clear();
  for (int n = 1; n <= kWanLines; ++n) {
    WanLine l;
    l.interface = f.GetString(kCtrSysinfo, LineKey(kWanAdpterDeviceName, n));
    if (l.interface.empty()) break;  // the lines stand in order; the first gap ends them
    // Any line after the first is in use only when its flag is exactly 1.
    l.inUse = n == 1 || f.GetUIntOrZero(kCtrSysinfo, NumberedKey(kNIfUsed, n)) == 1;
    l.dialUp = f.GetString(kCtrSysinfo, LineKey(kWanAdpter, n)) == kDialUpAdapter;
    // A dial-up line may leave its MAC empty; a line on an interface must have one.
    auto mac = MacKey(f, kCtrSysinfo, LineKey(kWanMac, n), !l.dialUp);
    if (!mac) return mac.error();
    l.mac = *mac;
    l.downloadKbps = f.GetUIntOrZero(kCtrSysinfo, NumberedKey(kDownloadBankWidth, n));
    l.vpnKbps = f.GetUIntOrZero(kCtrSysinfo, NumberedKey(kVpnBandwidth, n));
    // 0 is a setting of its own: the NAT then takes the interface's MTU (a
    // dial-up link's as negotiated), so only a missing value reads as 1500.
    if (!f.GetUInt(kCtrSysinfo, NumberedKey(kMtu, n), l.mtu)) l.mtu = 1500;
    l.address = f.GetUIntOrZero(kCtrSysinfo, NumberedKey(kWanIp, n));
    l.mask = f.GetUIntOrZero(kCtrSysinfo, NumberedKey(kWanIpMask, n));
    l.gateway = f.GetUIntOrZero(kCtrSysinfo, NumberedKey(kWanGateway, n));
    for (const char* key : {kFirstDns, kSecondDns}) {
      // Zero entries are dropped, so a SecondDns with no FirstDns gives a one-element list.
      if (uint32_t dns = f.GetUIntOrZero(kCtrSysinfo, NumberedKey(key, n))) l.dns.push_back(dns);
    }
    c.wan.push_back(std::move(l));
  }
  // The QoS values as the firewall takes them (its replacements included).
  c.qos.baseNumber = number(kFwBaseNumber);
  c.qos.freePacket = number(kFwFreePacket);
  // An out-of-range value falls back to the low bound: 150 reads as 40.
  if (c.qos.freePacket < 40 || c.qos.freePacket > 100) c.qos.freePacket = 40;
  c.qos.sendQueue = number(kFwSendQueue);
  // Likewise 250 reads as 80.
  if (c.qos.sendQueue < 80 || c.qos.sendQueue > 200) c.qos.sendQueue = 80;
  c.qos.p = std::max(f.GetIntOrZero(kCtrSysinfo, kQosP), 100);
  c.qos.i = std::max(f.GetIntOrZero(kCtrSysinfo, kQosI), 100);
  c.qos.d = std::max(f.GetIntOrZero(kCtrSysinfo, kQosD), 100);
  for (int n = 1; n <= 4; ++n) c.qos.levelScales[n - 1] = f.GetUIntOrZero(kPriorityLeavel, LeavelScaleKey(n));
  return {};
}

Status ReadDhcpIni(const IniFile& f, GatewayConfig& c) {
  const char* section = ini::kDhcpSection;
  // The service keeps the first 51 bytes; blanks the cut leaves at the end
  // are dropped, as the ini reader drops them from a name written back.
  c.dhcp.poolName = f.GetString(section, kPoolName).substr(0, 51);
  // A name of nothing but blanks becomes empty, since npos + 1 wraps to 0.
  c.dhcp.poolName.erase(c.dhcp.poolName.find_last_not_of(" \t\r\n\v\f") + 1);
  c.dhcp.poolStart = f.GetUIntOrZero(section, kPoolStart);
  c.dhcp.poolEnd = f.GetUIntOrZero(section, kPoolEnd);
  c.dhcp.mask = f.GetUIntOrZero(section, kPoolMask);
  auto list = [&](const char* base, int count) {
    std::vector<uint32_t> out;
    for (int i = 1; i <= count; ++i) {
      // Zero entries are skipped, so gaps close up: a zero first DNS followed by X reads as {X},
      // and WriteDhcpIni then writes X as the first DNS.
      if (uint32_t a = f.GetUIntOrZero(section, NumberedKey(base, i))) out.push_back(a);
    }
    return out;
  };
  c.dhcp.gateways = list(kPoolGateway, 4);
  c.dhcp.dns = list(kPoolDns, 4);
  c.dhcp.wins = list(kPoolWins, 2);
  return {};
}

Status ReadQosIni(const IniFile& f, GatewayConfig& c) {
  c.qos.enabled = f.GetBool(ini::kQosParameters, ini::kEnableVpnQosService);
  return {};
}

}  // namespace zr::zrctl
