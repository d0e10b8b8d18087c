/*
 * Writes the firewall's numbered error lines. FormatErrorLine builds one line from the local time,
 * a unit name, a source line, a code and the caller's errno. Write appends that line to a file,
 * emptying the file first when it is over the limit, and sends the same text to the log client
 * even when the file cannot be written. ProcessErrorLog hands out the log that SetProcessErrorLog
 * installed, or a default one if none was installed.
 */
#include "firewall/ErrorLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/clock/Clock.h"
#include "platform/log/LogFrame.h"
#include "runtime/LogDir.h"
#include "runtime/Logging.h"

namespace zr::fw {

// Fields are not zero-padded: 5 March, 9:07:02 prints as "...-3-5,9:7:2". A null unit prints as
// empty, and snprintf cuts any text past 511 characters.
std::string FormatErrorLine(const std::tm& t, const char* unit, uint32_t line, uint32_t code, uint32_t lastError) {
  char text[512];
  std::snprintf(text, sizeof text,
                "%d-%d-%d,%d:%d:%d file name:%s,lines:%u,current error code:0x%x,last error code:0x%x\r\n",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, unit ? unit : "", line, code,
                lastError);
  return text;
}

ErrorLog::ErrorLog(std::string directory, const Clock* clock) : directory_(std::move(directory)), clock_(clock) {}

std::string ErrorLog::Path() const {
  // An empty directory_ is resolved through LogDirectory() on every call, so each write follows
  // the current log directory. If that directory is empty too, the result is the bare file name.
  std::string dir = directory_.empty() ? LogDirectory() : directory_;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + kErrorLogFile;
}

std::string ErrorLog::Write(uint32_t code, const char* unit, uint32_t line) {
  // The caller's errno first: anything below may change it.
  uint32_t lastError = static_cast<uint32_t>(errno);
  const Clock& clock = clock_ ? *clock_ : ProcessClock();
  std::string text = FormatErrorLine(clock.LocalNow(), unit, line, code, lastError);
  std::string path = Path();

  // O_NOFOLLOW makes the open fail on a symbolic link, so the line only reaches the log channel;
  // O_APPEND puts each write at the end.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && errno == ENOENT) {
    // The log directory of a run outside systemd may not exist yet.
    (void)::mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  }
  if (fd >= 0) {
    struct stat st {};
    // Only a regular file is written; a directory or device at the path is skipped.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      // The size is checked before the write, so the file can end up at the limit plus one line.
      if (st.st_size > kErrorLogLimit) (void)!::ftruncate(fd, 0);
      (void)!::write(fd, text.data(), text.size());
    }
    ::close(fd);
  }
  // The line is relayed whatever happened to the file, at level 3.
  if (LogRelayClient* client = LogClient()) client->SendFrameStr(kModuleFirewall, 3, text.c_str());
  // Restoring errno lets the caller read its own error after logging it.
  errno = static_cast<int>(lastError);
  return text;
}

namespace {
ErrorLog& DefaultErrorLog() {
  static ErrorLog log;
  return log;
}
// A null pointer selects DefaultErrorLog(). The atomic lets a log be swapped in while other
// threads write, and the pointed-to log is not owned here.
std::atomic<ErrorLog*> g_errorLog{nullptr};
}  // namespace

ErrorLog& ProcessErrorLog() {
  ErrorLog* log = g_errorLog.load();
  return log ? *log : DefaultErrorLog();
}

void SetProcessErrorLog(ErrorLog* log) { g_errorLog.store(log); }

}  // namespace zr::fw
