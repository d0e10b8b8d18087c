// Shaping that is only remembered: what each line would hold now, and the
// calls in the order they came. The same checks as the kernel layer refuse
// the same values.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/tc/TrafficControl.h"

namespace zr {

class FakeTrafficControl final : public TrafficControl {
 public:
  struct Line {
    TcLineShape shape;
    std::vector<TcServiceRule> rules;
  };

  Status ShapeLine(const TcLineShape& shape) override;
  Status SetServiceRules(uint32_t ifindex, std::span<const TcServiceRule> rules) override;
  Status ClearLine(uint32_t ifindex) override;
  Status ClearAllBut(std::span<const uint32_t> keep) override;

  // Every call fails with it (and changes nothing) while set.
  std::optional<Error> failure;
  // Interfaces that do not exist: shaping them fails with ENODEV.
  std::set<uint32_t> missing;

  std::map<uint32_t, Line> lines;  // the shaped lines by interface index
  // "shape 3 8000", "rules 3 2", "clear 3", "clear all", "clear all but 3 5",
  // in call order.
  std::vector<std::string> calls;
};

}  // namespace zr
