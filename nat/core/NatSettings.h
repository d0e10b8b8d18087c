// Settings the engine reads outside the console ini file's line section:
// the session time-outs in the registry (recreated with their defaults when
// missing) and the URL endings the URL log leaves out.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zr {
class Registry;
class Clock;
}

namespace zr::nat {

inline constexpr uint32_t kDefaultTcpTime = 120000;
inline constexpr uint32_t kDefaultUdpTime = 60000;
inline constexpr uint32_t kDefaultIcmpTime = 120000;
inline constexpr uint16_t kDefaultNatPort = 963;

// Idle time-outs of the three session tables, in milliseconds. Written by
// the main loop when the console ini file is opened, read by the packet
// handle thread.
struct SessionTimeouts {
  std::atomic<uint32_t> tcp{kDefaultTcpTime};
  std::atomic<uint32_t> udp{kDefaultUdpTime};
  std::atomic<uint32_t> icmp{kDefaultIcmpTime};
};

SessionTimeouts& ProcessSessionTimeouts();

// Reads TcpTime, UdpTime and IcmpTime under the NAT key; a value that is
// missing (or not a DWORD) is written back with its default.
void RefreshSessionTimeouts(Registry& registry, SessionTimeouts& out);

// The local calendar as the schedules and the line statistics see it,
// refreshed by the main loop (day 0 = Monday ... 6 = Sunday).
struct ScheduleClock {
  std::atomic<int> day{0};
  std::atomic<int> halfHour{0};
  std::atomic<int> minute{0};
  std::atomic<int> second{0};
};

ScheduleClock& ProcessScheduleClock();
void RefreshScheduleDay(const Clock& clock, ScheduleClock& out);     // day, half hour, minute, second
void RefreshScheduleMinute(const Clock& clock, ScheduleClock& out);  // minute and second only

// [CtrIfVisual] Count and Temp1..TempCount of the console ini file at
// iniPath: three-character URL endings the URL log leaves out.
std::vector<std::string> ReadUnloggedEndings(const std::string& iniPath);
// The directory of the running program, with its trailing '/'.
std::string ProgramDirectory();

}  // namespace zr::nat
