/*
 * Keeps traffic-control requests in memory rather than applying them: `lines` maps each interface
 * index to its shape and rules, and `calls` records each request as text. Every method appends its
 * record before any check, so refused calls are listed too. A set `failure` then returns at once
 * with nothing changed. Rules can be set only on a line that is already shaped.
 */
#include "platform/tc/fake_traffic_control.h"

#include <algorithm>
#include <cerrno>

#include "platform/tc/TcPlan.h"

namespace zr {

Status FakeTrafficControl::ShapeLine(const TcLineShape& shape) {
  calls.push_back("shape " + std::to_string(shape.ifindex) + " " + std::to_string(shape.rateKbit));
  if (failure) return *failure;
  if (Status s = tc::ValidateShape(shape); !s) return s;
  if (missing.count(shape.ifindex)) return MakeError(ENODEV, "no interface " + std::to_string(shape.ifindex));
  // Shaping a line again replaces its whole entry, so any rules set on it earlier are dropped.
  lines[shape.ifindex] = Line{shape, {}};
  return {};
}

Status FakeTrafficControl::SetServiceRules(uint32_t ifindex, std::span<const TcServiceRule> rules) {
  calls.push_back("rules " + std::to_string(ifindex) + " " + std::to_string(rules.size()));
  if (failure) return *failure;
  if (Status s = tc::ValidateRules(rules); !s) return s;
  auto it = lines.find(ifindex);
  if (it == lines.end()) return MakeError(ENOENT, "line " + std::to_string(ifindex) + " is not shaped");
  it->second.rules.assign(rules.begin(), rules.end());
  return {};
}

Status FakeTrafficControl::ClearLine(uint32_t ifindex) {
  calls.push_back("clear " + std::to_string(ifindex));
  if (failure) return *failure;
  lines.erase(ifindex);
  return {};
}

Status FakeTrafficControl::ClearAllBut(std::span<const uint32_t> keep) {
  std::string call = "clear all";
  for (size_t i = 0; i < keep.size(); ++i) call += (i == 0 ? " but " : " ") + std::to_string(keep[i]);
  calls.push_back(call);
  if (failure) return *failure;
  std::erase_if(lines, [&](const auto& line) { return std::find(keep.begin(), keep.end(), line.first) == keep.end(); });
  return {};
}

}  // namespace zr
