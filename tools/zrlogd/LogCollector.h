// zrlogd, the log channel's collector: it receives the frames that ZRNat,
// Firewall and LanDhcp send over UDP to 127.0.0.1 and writes each as one
// line (stdout or an appended file), optionally also to syslog.
//
// A line: "YYYY-MM-DD HH:MM:SS.mmm <module-name>(<module>) L<level> pid=<pid> <text>"
// in local time. The text's trailing newlines are dropped and everything in
// it that could start a line of its own or drive a terminal is escaped, so
// one datagram is always exactly one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/LogFrame.h"
#include "base/Result.h"

namespace zr::logd {

struct CollectorOptions {
  std::string bindAddress = "127.0.0.1";  // -b, IPv4 dotted
  unsigned port = kDefaultLogPort;        // -p, 0: any free port
  bool toSyslog = false;                  // -s
  std::string outputPath;                 // -o, empty: stdout
  bool help = false;                      // -h
};

// args without the program name. The error's text says what is wrong.
Result<CollectorOptions> ParseCollectorOptions(const std::vector<std::string>& args);
const char* CollectorUsage();

// "Firewall", "ZRNat", "LanDhcp"; any other module as its number.
std::string LogModuleName(int module);
// The text with trailing CR/LF dropped; backslash, control characters (C0,
// DEL, C1) and bytes that are not UTF-8 escaped as \\ \n \r \t \xHH.
std::string EscapeLogText(std::string_view text);
// The whole line, newline included. The frame's own time is used; one that
// has no four-digit year falls back to receivedMs.
std::string FormatLogLine(const LogFrame& frame, uint64_t receivedMs);
// The line without its time, for syslog (which stamps its own).
std::string FormatSyslogText(const LogFrame& frame);
// Level 0 LOG_NOTICE, 1 LOG_WARNING, 2 LOG_ERR, 3 LOG_INFO, others LOG_DEBUG.
int SyslogPriority(int level);

class LogCollector {
 public:
  explicit LogCollector(CollectorOptions options);
  ~LogCollector();
  LogCollector(const LogCollector&) = delete;
  LogCollector& operator=(const LogCollector&) = delete;

  // Binds the socket and opens the output.
  Status Open();
  // The address and port actually bound (the port chosen when -p 0).
  std::string BoundAddress() const;
  // Receives and writes until SIGINT or SIGTERM arrives on signalFd (a
  // signalfd); SIGHUP reopens the output file (log rotation).
  void Run(int signalFd);
  // One datagram, as received at receivedMs.
  void HandleDatagram(const uint8_t* data, size_t length, uint64_t receivedMs);
  Status ReopenOutput();

  uint64_t Frames() const { return frames_; }
  uint64_t Rejected() const { return rejected_; }

 private:
  void WriteLine(const std::string& line);
  void ReceiveAll();

  CollectorOptions options_;
  int socket_ = -1;
  int output_ = -1;  // stdout, or the -o file
  bool ownsOutput_ = false;
  bool writeFailing_ = false;
  uint64_t frames_ = 0;
  uint64_t rejected_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace zr::logd
