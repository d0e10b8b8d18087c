/*
 * Writes one line per URL verdict to the file of the local day and prunes old files.
 * WriteLogTofile keeps the day's descriptor open. It switches files when the zero-padded date key
 * changes and reopens path_ after a failed write. FormatUrlLogLine builds the line or drops it by
 * its URL ending. DeleteUrlLogFile keeps its own schedule and touches only the directory.
 */
#include "nat/translate/UrlLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/clock/Clock.h"
#include "runtime/Logging.h"

namespace zr::nat {

namespace {

constexpr char kHeader[] = "Action\tTime\t\tLanIP\t\tURL\r\n";
constexpr std::time_t kDay = 86400;
// URL logs tell who asked for what: readable by the administrators' group,
// not by everyone.
constexpr mode_t kLogMode = 0640;

bool WriteWhole(int fd, const std::string& text) {
  size_t done = 0;
  // write may take only part of the text or be cut short by a signal; the loop resumes at done
  // until every byte is out or a real error occurs.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// When the file came to be: its birth time where the file system keeps
// one, else its last change.
bool CreationTime(int dir, const char* name, std::time_t& created, bool& isDirectory) {
  struct statx sx {};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME | STATX_MTIME, &sx) != 0) return false;
  isDirectory = S_ISDIR(sx.stx_mode);
  created = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
  return true;
}

}  // namespace

UrlLog::UrlLog(const Clock& clock, std::string directory, std::vector<std::string> endings)
    : clock_(clock), directory_(std::move(directory)), endings_(std::move(endings)) {}

UrlLog::~UrlLog() { Close(); }

void UrlLog::Close() {
  if (fd_ < 0) return;
  if (::close(fd_) != 0) ZR_LOG(3, "log file close exception, err = %d", errno);
  fd_ = -1;
}

std::string UrlLog::PathFor(const std::tm& local) const {
  char name[64];
  // Numbers are not padded, so month 3 and day 7 give "-3-7". The zero-padded dayKey_ is only
  // compared, never written.
  std::snprintf(name, sizeof name, "UrlLog%d-%d-%d.txt", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return directory_ + name;
}

std::string UrlLog::FormatUrlLogLine(const console::UrlReport& record) const {
  const std::string& url = record.url;
  // Only the last three characters, lower-cased, are compared, so an ending is found only when
  // endings_ holds it in lower case. A URL of three characters or fewer is compared whole.
  std::string ending = url.size() > 3 ? url.substr(url.size() - 3) : url;
  std::transform(ending.begin(), ending.end(), ending.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; });
  if (std::find(endings_.begin(), endings_.end(), ending) != endings_.end()) return {};

  char head[64];
  std::snprintf(head, sizeof head, "%s\t%02d:%02d:%02d\t%u.%u.%u.%u\t", record.verdict == 1 ? "Pass:" : "Reject:",
                record.hour, record.minute, record.second, record.host >> 24, (record.host >> 16) & 0xFF,
                (record.host >> 8) & 0xFF, record.host & 0xFF);
  std::string line = head;
  for (char c : url) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7F) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", b);
      line += escaped;
    } else {
      line += c;
    }
  }
  line += "\r\n";
  return line;
}

void UrlLog::WriteLogTofile(const console::UrlReport& record) {
  const std::tm now = clock_.LocalNow();
  char key[48];
  std::snprintf(key, sizeof key, "%04d%02d%02d", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
  if (dayKey_ != key) {
    const std::string path = PathFor(now);
    Close();
    // A file of the day that exists already (the engine restarted) is
    // appended to; only a new one gets the header.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // Opening without O_CREAT first keeps the lines of an existing file. O_EXCL on the second try
    // means only the call that created the file writes the header.
    if (fd_ < 0) {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kLogMode);
      if (fd_ < 0) {
        // The day stays unchosen: the next verdict tries again.
        ZR_LOG(3, "log file create fail, err = %d", errno);
        return;
      }
      (void)WriteWhole(fd_, kHeader);
    }
    dayKey_ = key;
    path_ = path;
  }
  // fd_ is negative here only after a failed write or Close on the same day. The file is reopened
  // without O_CREAT, so a file removed meanwhile is not recreated.
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
      ZR_LOG(3, "log file open fail, err = %d", errno);
      return;
    }
  }
  const std::string line = FormatUrlLogLine(record);
  if (line.empty()) return;
  // Without O_APPEND, the descriptor's offset is moved to the end before every line.
  if (::lseek(fd_, 0, SEEK_END) < 0 || !WriteWhole(fd_, line)) {
    ZR_LOG(3, "WriteLogTofile handle exception, err = %d", errno);
    if (::close(fd_) != 0) ZR_LOG(3, "close log file exception, err = %d", errno);
    fd_ = -1;
  }
}

void UrlLog::DeleteUrlLogFile(uint32_t urlLogDays) {
  if (urlLogDays == 0) return;
  const std::time_t now = clock_.Now();
  // The pass runs at most once per 86400 seconds of Clock::Now after the first call; urlLogDays 0
  // returned earlier without starting the count.
  if (!firstPass_ && now - lastPass_ < kDay) return;
  lastPass_ = now;
  firstPass_ = false;

  DIR* dir = ::opendir(directory_.c_str());
  if (dir == nullptr) return;
  const int dirFd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (::strncasecmp(name, "UrlLog", 6) != 0) continue;
    std::time_t created = 0;
    bool isDirectory = false;
    if (!CreationTime(dirFd, name, created, isDirectory) || isDirectory) continue;
    // Age counts whole days by integer division. With urlLogDays 7, a file 7 days 23 hours old has
    // age 7 and stays, while one 8 days old is deleted. A negative age from a future time deletes
    // nothing.
    const std::time_t age = (now - created) / kDay;
    if (age >= 0 && age > static_cast<std::time_t>(urlLogDays)) {
      if (::unlinkat(dirFd, name, 0) != 0) ZR_LOG(3, "DeleteUrlLogFile handle exception, err = %d", errno);
    }
  }
  ::closedir(dir);
}

}  // namespace zr::nat
