// The log channel: every program sends its diagnostic messages as UDP frames
// to the local collector (zrlogd) through one process-wide LogRelayClient.
// The frame layout (magic, version, module, level, pids, time, text) is in
// platform/log/LogFrame.h, the one place that knows its offsets.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/log/LogFrame.h"
#include "platform/log/LogSink.h"

namespace zr {

class LogRelayClient {
 public:
  LogRelayClient();
  virtual ~LogRelayClient();

  void SetUDPPort(unsigned int port, const char* host);
  // Opens the socket towards host:port. A failure is remembered and frames
  // are then dropped; the caller never stops because of the log.
  bool Init();
  void SetDebugPid(int pid);
  int SendFrameStr(int module, int level, const char* text);

  // Replaces the socket (tests); the client owns the sink.
  void SetSink(std::unique_ptr<LogSink> sink);

 private:
  unsigned int port_ = kDefaultLogPort;
  std::string host_ = "127.0.0.1";
  uint32_t debugPid_ = 0;
  std::unique_ptr<LogSink> sink_;
};

// The process-wide client (may be null: then messages are dropped) and the
// module number this process logs with.
LogRelayClient* LogClient();
void SetLogClient(LogRelayClient* client);
void SetLogModule(int module);
int LogModule();

// Verbose per-connection messages are sent only while this is non-zero.
extern int g_Debug;

// Repeat suppression: every call site has its own number; a site logs only
// when the last site that logged was another one.
bool LogSiteGate(uint32_t site);
void ResetLogSiteGate();  // tests

// Formats into a 1024-byte buffer and sends at the given level with the
// process's module, subject to the site gate (site 0 = never suppressed).
void LogAtSite(uint32_t site, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void LogAtSiteV(uint32_t site, int level, const char* format, va_list args);

// A site number for the line it stands on; distinct lines give distinct
// numbers (FNV-1a of the file name mixed with the line).
constexpr uint32_t LogSiteId(const char* file, uint32_t line) {
  uint32_t h = 2166136261u;
  for (const char* p = file; *p; ++p) h = (h ^ static_cast<uint8_t>(*p)) * 16777619u;
  h = (h ^ line) * 16777619u;
  return h == 0 ? 1 : h;
}

// "errCode %d - %s" with the system's text for code (0: the thread's errno),
// or "Error FormatMessage!" when the system has none. One buffer per thread:
// use the result before the thread's next call.
const char* ErrorText(int code);

}  // namespace zr

// Logging at a call site with repeat suppression.
#define ZR_LOG(level, ...) ::zr::LogAtSite(::zr::LogSiteId(__FILE__, __LINE__), (level), __VA_ARGS__)
// Logging that is never suppressed; it counts as "another site" for the gate.
#define ZR_LOG_ALWAYS(level, ...) ::zr::LogAtSite(0, (level), __VA_ARGS__)
