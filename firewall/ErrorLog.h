// The firewall's error log: every failure is one line with a numeric code in
// "ZRFWLOG.LOG" in the log directory (runtime/LogDir.h), and the same line
// goes to the log channel. The file is for support: it is emptied whenever
// it has grown past 4096 bytes before a line is added, so it keeps the
// latest lines and never much more than 4 KB.
//
//   "2024-3-5,9:7:2 file name:MainThread,lines:412,current error code:0xf0,last error code:0x2\r\n"
//
// "lines" is the recording site's source line; "last error" is errno as the
// calling thread had it. File errors are swallowed: the line still reaches
// the log channel, and the caller goes on.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace zr {
class Clock;
}

namespace zr::fw {

inline constexpr char kErrorLogFile[] = "ZRFWLOG.LOG";
inline constexpr long kErrorLogLimit = 4096;

// The source units a line names.
inline constexpr char kUnitMainThread[] = "MainThread";
inline constexpr char kUnitDriver[] = "FwDrvInterface";
inline constexpr char kUnitQos[] = "Qos";

std::string FormatErrorLine(const std::tm& local, const char* unit, uint32_t line, uint32_t code, uint32_t lastError);

class ErrorLog {
 public:
  // directory "" uses LogDirectory() at every write; clock nullptr the
  // process clock.
  explicit ErrorLog(std::string directory = "", const Clock* clock = nullptr);
  // Appends the line (after emptying a file longer than 4096 bytes) and
  // sends it to the log channel, module 3, level 3; returns the line.
  std::string Write(uint32_t code, const char* unit, uint32_t line);
  std::string Path() const;

 private:
  std::string directory_;
  const Clock* clock_;
};

// The process's error log (the default one unless a test replaced it).
ErrorLog& ProcessErrorLog();
void SetProcessErrorLog(ErrorLog* log);
inline std::string WriteErrorLog(uint32_t code, const char* unit, uint32_t line) {
  return ProcessErrorLog().Write(code, unit, line);
}

}  // namespace zr::fw

// Records code with the calling site's line.
#define FW_ERROR(code, unit) ::zr::fw::WriteErrorLog(static_cast<uint32_t>(code), (unit), __LINE__)
