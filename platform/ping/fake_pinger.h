// A pinger that records its calls.
#pragma once

#include <vector>

#include "platform/ping/Ping.h"

namespace zr {

// Checks the target as the system pinger does, but not the count range; each accepted call is
// recorded before answer is returned.
class FakePinger final : public Pinger {
 public:
  struct Call {
    std::string target;
    int count;
    int waitSeconds;
  };
  Result<bool> Ping(const std::string& target, int count, int waitSeconds) override {
    // A rejected target is not recorded in calls.
    if (!IsDottedIpv4(target)) return MakeError(EINVAL, "not an IPv4 address: " + target);
    calls.push_back({target, count, waitSeconds});
    return answer;
  }
  std::vector<Call> calls;
  bool answer = true;
};

}  // namespace zr
