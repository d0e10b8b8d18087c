/*
 * Counts Install and Remove calls before checking for an injected failure. Otherwise it builds the
 * real loader's text, taking one existing jump once installed, and records the result.
 */
#include "platform/iptables/fake_queue_rules.h"

namespace zr {

Status FakeQueueRules::Install(const std::vector<QueueRule>& newRules) {
  ++installs;
  if (failure) return *failure;
  Result<std::string> t = BuildChainText(newRules, installed ? 1 : 0);
  if (!t) return t.error();
  text = std::move(*t);
  rules = newRules;
  installed = true;
  return {};
}

Status FakeQueueRules::Remove() {
  ++removes;
  if (failure) return *failure;
  installed = false;
  rules.clear();
  text.clear();
  return {};
}

}  // namespace zr
