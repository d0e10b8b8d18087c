// The key catalogue of the console's ini files: every file, section and key
// name the services read, and for the numbers the reader each service uses
// and the default it substitutes. A value read as 0 means "not configured"
// and gives the default, whichever the reader; the Parts that use a setting
// add their own range rules on top (the firewall's Fwport above 65535, the
// QoS limits, ...).
#pragma once

#include <cstdint>
#include <string>

#include "runtime/IniFile.h"

namespace zr::ini {

// Files in the console directory.
inline constexpr char kConsoleIniFile[] = "ZRCtrl.ini";
inline constexpr char kDhcpIniFile[] = "DHCP.ini";
inline constexpr char kQosIniFile[] = "QosBWAD.ini";

// Sections.
inline constexpr char kServicePort[] = "ServicePort";
inline constexpr char kNatCfg[] = "NatCfg";
inline constexpr char kPortUdpConnect[] = "PortUDPConnect";
inline constexpr char kCtrIfVisual[] = "CtrIfVisual";
inline constexpr char kSetLevelSection[] = "SL";
inline constexpr char kCtrSysinfo[] = "CtrSysinfo";
inline constexpr char kPriorityLeavel[] = "PRIORITY_LEAVEL";
inline constexpr char kQosParameters[] = "PARAMETERS";  // in QosBWAD.ini
inline constexpr char kDhcpSection[] = "DHCP";          // in DHCP.ini

// Keys of [ServicePort].
inline constexpr char kNatport[] = "Natport";
inline constexpr char kLogsUdpPort[] = "LogsUDPPort";
inline constexpr char kFwport[] = "Fwport";
inline constexpr char kDhcpPort[] = "DHCPport";
inline constexpr char kCtrport[] = "Ctrport";
// [NatCfg], [PortUDPConnect], [CtrIfVisual], [SL].
inline constexpr char kFtpListen[] = "FtpListen";
inline constexpr char kFtpConnect[] = "FtpConnect";
inline constexpr char kPortForUdpConnect[] = "PortForUDPConnect";
inline constexpr char kCount[] = "Count";
inline constexpr char kTemp[] = "Temp";  // Temp1 .. TempCount: NumberedKey
inline constexpr char kSetLevel[] = "SetLevel";
// [CtrSysinfo]. Per-line keys are built with LineKey or NumberedKey.
inline constexpr char kLanIp[] = "LanIP";
inline constexpr char kLanIpMask[] = "LanIPmask";
inline constexpr char kLanAdpterDeviceName[] = "LanAdpterDeviceName";
inline constexpr char kWanAdpterDeviceName[] = "WanAdpterDeviceName";  // LineKey
inline constexpr char kLanMac[] = "LanMac";
inline constexpr char kWanMac[] = "WanMac";                            // LineKey
inline constexpr char kLanAdpter[] = "LanAdpter";
inline constexpr char kWanAdpter[] = "WanAdpter";                      // LineKey
inline constexpr char kNIfUsed[] = "nIfUsed";                          // NumberedKey, lines 2..4
inline constexpr char kBankWidthAssignType[] = "BankWidthAssignType";
inline constexpr char kDownloadBankWidth[] = "DownloadBankWidth";      // NumberedKey, lines 1..4
inline constexpr char kVpnBandwidth[] = "VpnBandwidth";                // NumberedKey
inline constexpr char kMtu[] = "Mtu";                                  // NumberedKey
inline constexpr char kBaseNumber[] = "BASENUMBER";
inline constexpr char kFreePacket[] = "FreePacket";
inline constexpr char kSendQueue[] = "SendQueue";
inline constexpr char kQosP[] = "Qos-P";
inline constexpr char kQosI[] = "Qos-I";
inline constexpr char kQosD[] = "Qos-D";
// [PARAMETERS] of QosBWAD.ini, read with GetBool.
inline constexpr char kEnableVpnQosService[] = "EnableVpnQosService";

inline constexpr int kWanLines = 4;

// The key of WAN line 1..4 whose first line has no number: WanMac, WanMac2...
std::string LineKey(const char* base, int line);
// base followed by n without separator: DownloadBankWidth1, nIfUsed2, Temp3.
std::string NumberedKey(const char* base, int n);
// Leavel1Scale .. Leavel4Scale of [PRIORITY_LEAVEL].
std::string LeavelScaleKey(int level);

// The IniFile operation a service reads a number with.
enum class Reader { Int, UInt, IntOrZero, UIntOrZero };

struct NumberSetting {
  const char* section;
  const char* key;
  Reader reader;
  int64_t fallback;  // substituted when the key is missing or reads 0
};

// The number as the reader converts it (int32 or uint32), or fallback when
// the key is missing, empty or 0.
int64_t ReadNumber(const IniFile& ini, const NumberSetting& setting);
int64_t ReadNumber(const IniFile& ini, const char* section, const std::string& key, Reader reader,
                   int64_t fallback);

// The single-key settings of the catalogue, named after the reading service.
inline constexpr NumberSetting kNatNatport{kServicePort, kNatport, Reader::Int, 963};
inline constexpr NumberSetting kNatLogsUdpPort{kServicePort, kLogsUdpPort, Reader::Int, 1965};
// The firewall uses it only from 1 to 65534; otherwise the log keeps its port.
inline constexpr NumberSetting kFwLogsUdpPort{kServicePort, kLogsUdpPort, Reader::UIntOrZero, 0};
inline constexpr NumberSetting kFwFwport{kServicePort, kFwport, Reader::UIntOrZero, 964};
inline constexpr NumberSetting kDhcpDhcpPort{kServicePort, kDhcpPort, Reader::UIntOrZero, 1966};
inline constexpr NumberSetting kDhcpCtrport{kServicePort, kCtrport, Reader::UIntOrZero, 1961};
inline constexpr NumberSetting kNatFtpListen{kNatCfg, kFtpListen, Reader::Int, 21};
inline constexpr NumberSetting kNatFtpConnect{kNatCfg, kFtpConnect, Reader::Int, 20};
inline constexpr NumberSetting kNatPortForUdpConnect{kPortUdpConnect, kPortForUdpConnect, Reader::Int, 1961};
inline constexpr NumberSetting kNatUnloggedCount{kCtrIfVisual, kCount, Reader::IntOrZero, 0};
// 0 = no rule file; a file that does not load gives level 1 (the caller's).
inline constexpr NumberSetting kFwSetLevel{kSetLevelSection, kSetLevel, Reader::IntOrZero, 0};
// Required: 0 means missing, and the service refuses to run without them.
inline constexpr NumberSetting kNatLanIp{kCtrSysinfo, kLanIp, Reader::UInt, 0};
inline constexpr NumberSetting kNatLanIpMask{kCtrSysinfo, kLanIpMask, Reader::UInt, 0};
inline constexpr NumberSetting kDhcpLanIp{kCtrSysinfo, kLanIp, Reader::UIntOrZero, 0};
inline constexpr NumberSetting kDhcpLanIpMask{kCtrSysinfo, kLanIpMask, Reader::UIntOrZero, 0};
inline constexpr NumberSetting kNatBankWidthAssignType{kCtrSysinfo, kBankWidthAssignType, Reader::Int, 0};
inline constexpr NumberSetting kFwBaseNumber{kCtrSysinfo, kBaseNumber, Reader::UIntOrZero, 1000};
inline constexpr NumberSetting kFwFreePacket{kCtrSysinfo, kFreePacket, Reader::UIntOrZero, 40};
inline constexpr NumberSetting kFwSendQueue{kCtrSysinfo, kSendQueue, Reader::UIntOrZero, 80};
inline constexpr NumberSetting kFwQosP{kCtrSysinfo, kQosP, Reader::IntOrZero, 100};
inline constexpr NumberSetting kFwQosI{kCtrSysinfo, kQosI, Reader::IntOrZero, 100};
inline constexpr NumberSetting kFwQosD{kCtrSysinfo, kQosD, Reader::IntOrZero, 100};

// Per-line numbers: nIfUsedN (0 = line not used; the NAT reads it with
// GetInt, the firewall with GetUIntOrZero), DownloadBankWidthN, VpnBandwidthN
// and MtuN (NAT: GetInt, firewall: GetUIntOrZero for the bandwidth), and the
// QoS shares LeavelNScale (GetUIntOrZero).

}  // namespace zr::ini
