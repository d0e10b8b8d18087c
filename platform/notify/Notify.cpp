#include "platform/notify/Notify.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zr {

int NoticePriority(unsigned icon) {
  switch (icon & 0xF0u) {
    case kIconStop: return LOG_ERR;
    case kIconWarning: return LOG_WARNING;
    case kIconInformation: return LOG_INFO;
    default: return LOG_NOTICE;  // the question icon and a box without one
  }
}

std::string NoticeLine(const std::string& caption, const std::string& text) {
  auto isBreak = [](char c) { return c == '\n' || c == '\r'; };
  size_t begin = 0, end = text.size();
  while (begin < end && (isBreak(text[begin]) || text[begin] == ' ')) ++begin;
  while (end > begin && (isBreak(text[end - 1]) || text[end - 1] == ' ')) --end;
  std::string line = caption;
  line += ": ";
  for (size_t i = begin; i < end; ++i) {
    if (isBreak(text[i])) {
      // "\r\n" and blank lines inside a box text make one space.
      if (line.back() != ' ') line += ' ';
    } else {
      line += text[i];
    }
  }
  if (line.size() > 1023) line.resize(1023);
  return line;
}

SyslogNotifier::SyslogNotifier(std::string syslogSocket, int stderrFd)
    : syslogSocket_(std::move(syslogSocket)), stderrFd_(stderrFd) {}

SyslogNotifier::~SyslogNotifier() {
  if (syslogFd_ >= 0) close(syslogFd_);
}

void SyslogNotifier::Notify(const std::string& caption, const std::string& text, unsigned icon) {
  std::string line = NoticeLine(caption, text);
  std::lock_guard<std::mutex> lock(mutex_);
  if (stderrFd_ >= 0) {
    // Only when the descriptor can take the line now: a stderr pipe nobody
    // reads must not stop the service. One write of at most 1 KiB into a
    // pipe with room is never split.
    pollfd p{stderrFd_, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) {
      std::string out = line + "\n";
      ssize_t n;
      do {
        n = write(stderrFd_, out.data(), out.size());
      } while (n < 0 && errno == EINTR);
    }
  }
  if (!syslogSocket_.empty()) SendToSyslog(NoticePriority(icon), line);
}

void SyslogNotifier::SendToSyslog(int priority, const std::string& line) {
  // syslog(3) sends on a blocking socket and would wait while the journal
  // is busy; this socket is non-blocking, so a full queue drops the notice.
  if (syslogFd_ < 0) {
    sockaddr_un addr{};
    if (syslogSocket_.size() >= sizeof addr.sun_path) return;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, syslogSocket_.data(), syslogSocket_.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return;  // no syslog daemon yet: try again at the next notice
    }
    syslogFd_ = fd;
  }
  char stamp[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  char head[128];
  std::snprintf(head, sizeof head, "<%d>%s %s[%d]: ", LOG_DAEMON | priority, stamp,
                program_invocation_short_name, static_cast<int>(getpid()));
  std::string datagram = head + line;
  if (send(syslogFd_, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
      errno != EAGAIN && errno != EWOULDBLOCK) {
    // The daemon went away (restarted): reconnect at the next notice.
    close(syslogFd_);
    syslogFd_ = -1;
  }
}

namespace {
std::atomic<Notifier*> g_notifier{nullptr};

Notifier& DefaultNotifier() {
  static SyslogNotifier notifier;
  return notifier;
}
}  // namespace

Notifier& ProcessNotifier() {
  Notifier* n = g_notifier.load();
  return n ? *n : DefaultNotifier();
}

void SetProcessNotifier(Notifier* notifier) { g_notifier.store(notifier); }

}  // namespace zr
