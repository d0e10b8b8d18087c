// What the firewall's tests share: a console directory in a fresh temporary
// folder with "ZRCtrl.ini" describing a gateway (LAN lan0, lines wan1 and
// wan2), the registry value that finds it, the system's interfaces and the
// library's adapters of that gateway, the process's log client on a sink
// the test reads, the error log in the same folder, notices collected, and
// the local time zone fixed to UTC so that a fake clock's seconds give a
// known half hour.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "console/FilterRuleFile.h"
#include "console/QosRuleFile.h"
#include "console/ScheduleFile.h"
#include "firewall/ErrorLog.h"
#include "firewall/fake_packet.h"
#include "platform/clock/fake_clock.h"
#include "platform/log/fake_log_sink.h"
#include "platform/netlink/fake_netlink.h"
#include "platform/notify/fake_notifier.h"
#include "platform/registry/fake_registry.h"
#include "runtime/Logging.h"

namespace zr::fw::test {

inline constexpr uint32_t kLan = 2, kWan1 = 3, kWan2 = 4;
inline const MacAddress kLanMac{0x02, 0, 0, 0, 0x01, 0x01};
inline const MacAddress kWan1Mac{0x02, 0, 0, 0, 0x02, 0x01};
inline const MacAddress kWan2Mac{0x02, 0, 0, 0, 0x03, 0x01};

std::string MakeTempDir();
void WriteFile(const std::string& path, const std::string& bytes);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::string ReadFile(const std::string& path);
uint32_t Ip(const char* dotted);
// "0x02-0x00-..." as the console writes it.
std::string MacText(const MacAddress& mac);
// 2024-01-01 00:00:00 UTC is a Monday; day 0..6 from Monday, at hh:mm:ss.
std::time_t WeekTime(int day, int hour, int minute, int second = 0);

// A rule of the console's file with the fields most tests set.
console::FilterRule Rule(uint32_t id, uint8_t kind, bool lan, bool pass, std::string name = "rule",
                         std::string schedule = "");

class FirewallTest : public ::testing::Test {
 public:  // the case tables of the tests change the gateway through these
  void SetUp() override;
  void TearDown() override;

  // ZRCtrl.ini: [section] key=value lines, written by WriteIni in the order set.
  void Set(const std::string& section, const std::string& key, const std::string& value);
  void Unset(const std::string& section, const std::string& key);
  void WriteIni();
  void WriteQosIni(const std::string& enabled);
  // FWFilterFile<level>.rul with these rules and base id.
  void WriteRules(int level, const std::vector<console::FilterRule>& rules, uint32_t baseId = 100);
  void WriteSchedules(const std::vector<console::Schedule>& schedules);
  void WriteQosRules(bool receiving, const std::vector<console::QosRuleRecord>& rules);
  void PointRegistry();

  // The codes of ZRFWLOG.LOG's lines, in order.
  std::vector<uint32_t> ErrorCodes() const;
  // The same without the QoS code's traces (111, 222).
  std::vector<uint32_t> Failures() const;
  std::vector<std::string> ErrorLines() const;
  void ClearErrorLog() const;
  // The texts that reached the log channel.
  std::vector<std::string> LogTexts() const { return log->Texts(); }

  std::string dir;  // the console directory, with its trailing '/'
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> ini;
  FakeRegistry registry;
  FakeNotifier notices;
  FakeClock clock{100000, WeekTime(0, 10, 10)};
  FakePacket packet;
  FakeNetlink netlink;
  LogRelayClient client;
  FakeLogSink* log = nullptr;
  std::unique_ptr<ErrorLog> errorLog;
};

}  // namespace zr::fw::test
