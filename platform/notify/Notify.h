// Message boxes become notices: one line on stderr and in syslog, with a
// priority from the icon. Never blocks.
#pragma once

#include <mutex>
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

// The syslog priority (facility daemon) of a notice with this icon; other
// message-box flags combined with the icon are ignored.
int NoticePriority(unsigned icon);

// The one line a notice becomes: "caption: text", line breaks inside the
// text turned into spaces and those around it dropped, at most 1023 bytes.
std::string NoticeLine(const std::string& caption, const std::string& text);

// Writes the notice to stderrFd and as a datagram to the syslog socket
// (empty path: no syslog). Neither write may hold up a service thread: a
// full pipe or syslog queue loses the notice instead.
class SyslogNotifier final : public Notifier {
 public:
  explicit SyslogNotifier(std::string syslogSocket = "/dev/log", int stderrFd = 2);
  ~SyslogNotifier() override;
  SyslogNotifier(const SyslogNotifier&) = delete;
  SyslogNotifier& operator=(const SyslogNotifier&) = delete;

  void Notify(const std::string& caption, const std::string& text, unsigned icon) override;

 private:
  void SendToSyslog(int priority, const std::string& line);

  std::mutex mutex_;
  std::string syslogSocket_;
  int stderrFd_;
  int syslogFd_ = -1;
};

// The process-wide notifier (stderr + syslog unless replaced; nullptr
// restores the default).
Notifier& ProcessNotifier();
void SetProcessNotifier(Notifier* notifier);
inline void Notify(const std::string& caption, const std::string& text, unsigned icon) {
  ProcessNotifier().Notify(caption, text, icon);
}

}  // namespace zr
