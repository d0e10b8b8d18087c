/*
 * Keeps the process-wide session time-outs and schedule clock as function-local statics and
 * refreshes them from the registry and the local clock. Also reads the console ini's list of
 * unlogged URL endings and finds the program's own directory.
 */
#include "nat/core/NatSettings.h"

#include <unistd.h>

#include <climits>

#include "platform/clock/Clock.h"
#include "platform/registry/Registry.h"
#include "runtime/IniFile.h"

namespace zr::nat {

SessionTimeouts& ProcessSessionTimeouts() {
  static SessionTimeouts timeouts;
  return timeouts;
}

ScheduleClock& ProcessScheduleClock() {
  static ScheduleClock clock;
  return clock;
}

namespace {
// A value of any type other than DWORD counts as missing and is overwritten with the fallback; a
// failed write is ignored and the fallback is still returned.
uint32_t ReadOrCreate(Registry& registry, const char* name, uint32_t fallback) {
  auto value = registry.GetValue(kNatKey, name);
  if (value && value->type == RegType::Dword) return value->dword;
  (void)registry.SetValue(kNatKey, name, RegValue::Dword(fallback));
  return fallback;
}
}  // namespace

void RefreshSessionTimeouts(Registry& registry, SessionTimeouts& out) {
  out.tcp = ReadOrCreate(registry, "TcpTime", kDefaultTcpTime);
  out.udp = ReadOrCreate(registry, "UdpTime", kDefaultUdpTime);
  out.icmp = ReadOrCreate(registry, "IcmpTime", kDefaultIcmpTime);
}

void RefreshScheduleDay(const Clock& clock, ScheduleClock& out) {
  std::tm now = clock.LocalNow();
  // tm_wday counts from Sunday = 0, so it is shifted to Monday = 0 (Sunday 0 becomes 6, Wednesday
  // 3 becomes 2); at 14:45 halfHour is 14*2+1 = 29, within 0..47.
  out.day = now.tm_wday == 0 ? 6 : now.tm_wday - 1;
  out.halfHour = now.tm_hour * 2 + (now.tm_min >= 30 ? 1 : 0);
  out.minute = now.tm_min;
  out.second = now.tm_sec;
}

void RefreshScheduleMinute(const Clock& clock, ScheduleClock& out) {
  std::tm now = clock.LocalNow();
  out.minute = now.tm_min;
  out.second = now.tm_sec;
}

std::vector<std::string> ReadUnloggedEndings(const std::string& iniPath) {
  std::vector<std::string> endings;
  IniFile ini;
  ini.SetPath(iniPath);
  if (!ini.Load()) return endings;
  int32_t count = ini.GetIntOrZero("CtrIfVisual", "Count");
  // At most 1000 entries are read, and a Count of 0 or below reads nothing.
  for (int32_t i = 1; i <= count && i <= 1000; ++i) {
    endings.push_back(ini.GetString("CtrIfVisual", "Temp" + std::to_string(i)));
  }
  return endings;
}

std::string ProgramDirectory() {
  char path[PATH_MAX];
  // readlink writes no terminating NUL, so one byte is held back for it; a failure gives an empty
  // string.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  return DirectoryOf(path);
}

}  // namespace zr::nat
