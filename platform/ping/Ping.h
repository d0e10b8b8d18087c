// Pinging a line's DNS servers when the packet threads start, so that the
// lines' neighbour entries and the servers' paths are warm before the first
// translated packet: `ping -c N -W s target`, started with an argument
// vector and waited for with a bound.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/Result.h"

namespace zr {

// A dotted IPv4 address "a.b.c.d" (four decimal numbers 0-255, no sign,
// no spaces, at most three digits each); nothing else may reach the
// command line.
bool IsDottedIpv4(std::string_view text);

// Error codes: EINVAL for a target that is not a dotted IPv4 address or a
// count outside 1..100, ENOENT when ping cannot be started, ETIMEDOUT when
// it did not end in time (it is killed).
class Pinger {
 public:
  virtual ~Pinger() = default;
  // Sends `count` echo requests, waiting at most waitSeconds for each reply;
  // true when at least one reply came (ping's exit status 0).
  virtual Result<bool> Ping(const std::string& target, int count, int waitSeconds) = 0;
};

// Runs `program` (default "ping" from PATH). The whole run is bounded by
// count * (waitSeconds + 1) + 2 seconds.
std::unique_ptr<Pinger> MakeSystemPinger(std::string program = "ping");

}  // namespace zr
