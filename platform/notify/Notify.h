// Message boxes become notices: one line on stderr and in syslog, with a
// priority from the icon. Never blocks.
#pragma once

#include <string>

namespace zr {

enum NotifyIcon : unsigned {
  kIconNone = 0,
  kIconStop = 16,         // LOG_ERR
  kIconQuestion = 32,     // LOG_NOTICE
  kIconWarning = 48,      // LOG_WARNING
  kIconInformation = 64,  // LOG_INFO
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Notify(const std::string& caption, const std::string& text, unsigned icon) = 0;
};

// The process-wide notifier (stderr + syslog unless replaced).
Notifier& ProcessNotifier();
void SetProcessNotifier(Notifier* notifier);
inline void Notify(const std::string& caption, const std::string& text, unsigned icon) {
  ProcessNotifier().Notify(caption, text, icon);
}

}  // namespace zr
