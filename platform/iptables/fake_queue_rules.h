// Queue rules that are only remembered (and built into text, so a test sees
// the same refusals as the real loader).
#pragma once

#include <optional>

#include "platform/iptables/QueueRules.h"

namespace zr {

class FakeQueueRules final : public QueueRules {
 public:
  Status Install(const std::vector<QueueRule>& rules) override;
  Status Remove() override;

  std::optional<Error> failure;       // Install and Remove fail with it while set
  bool installed = false;
  std::vector<QueueRule> rules;       // the chain's rules after the last Install
  std::string text;                   // the text the last Install would load
  int installs = 0, removes = 0;
};

}  // namespace zr
