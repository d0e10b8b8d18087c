// The URL log: one text file per local day, "UrlLog<year>-<month>-<day>.txt"
// (no leading zeros) in the log directory's "UrlLog/" folder, with CR LF
// line ends, a header line when the engine creates the file, and one line
// per verdict:
//
//   Action<TAB>Time<TAB><TAB>LanIP<TAB><TAB>URL
//   Reject:<TAB>14:05:09<TAB>192.0.2.10<TAB>blocked.test/
//
// The engine does not create the folder (the installed unit and the demo
// do); without it every verdict logs "log file create fail" and is only
// judged. Files older than the policy's urlLogDays are deleted once a day.
//
// The writer runs on the packet handle thread (under PolicyLock, with the
// URL filter), the deletion on the main loop thread; they share nothing
// but the folder, and the deletion never meets the open file of the day
// (its age is 0).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "console/ReportDatagram.h"

namespace zr {
class Clock;
}

namespace zr::nat {

class UrlLog {
 public:
  // directory ends with '/'. endings: the three-character URL endings
  // ([CtrIfVisual] Temp1..TempCount) whose verdicts are not written.
  UrlLog(const Clock& clock, std::string directory, std::vector<std::string> endings);
  ~UrlLog();
  UrlLog(const UrlLog&) = delete;
  UrlLog& operator=(const UrlLog&) = delete;

  // Appends the record's line to the file of the current local day.
  void WriteLogTofile(const console::UrlReport& record);
  // The record's line, or "" when its URL ends in one of the endings.
  // Control characters of the URL (a LAN host chooses them) are written as
  // %XX, so that no request can add lines of its own to the log.
  std::string FormatUrlLogLine(const console::UrlReport& record) const;
  // Deletes the "UrlLog*" files created more than urlLogDays whole days
  // ago: on the first call, then at most once a day. 0 keeps every file.
  void DeleteUrlLogFile(uint32_t urlLogDays);
  // Closes the file of the day (the engine's end).
  void Close();

  const std::string& Directory() const { return directory_; }
  // The file of a local date.
  std::string PathFor(const std::tm& local) const;

 private:
  const Clock& clock_;
  std::string directory_;
  std::vector<std::string> endings_;
  // Writer (packet handle thread).
  std::string dayKey_;
  std::string path_;
  int fd_ = -1;
  // Deletion (main loop thread).
  std::time_t lastPass_ = 0;
  bool firstPass_ = true;
};

}  // namespace zr::nat
