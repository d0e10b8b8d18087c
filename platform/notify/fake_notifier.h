// Collects notices for tests.
#pragma once

#include <string>
#include <vector>

#include "platform/notify/Notify.h"

namespace zr {

// Keeps each notice unformatted, in the order it arrived, with no locking, so tests can compare
// the caption, text and icon.
class FakeNotifier final : public Notifier {
 public:
  struct Notice { std::string caption, text; unsigned icon; };
  void Notify(const std::string& caption, const std::string& text, unsigned icon) override {
    notices.push_back({caption, text, icon});
  }
  std::vector<Notice> notices;
};

}  // namespace zr
