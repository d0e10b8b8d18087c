// The log channel: every program sends its diagnostic messages as UDP frames
// to the local collector (zrlogd) through one process-wide LogRelayClient.
//
// Frame layout (one datagram, little-endian):
//   0  u32  magic 0x474C525A ("ZRLG")
//   4  u8   version, 1
//   5  u8   module (4 ZRNat, 3 Firewall, 9 LanDhcp)
//   6  u8   level 0..3
//   7  u8   reserved, 0
//   8  u32  process id of the sender
//   12 u32  debug pid set with SetDebugPid (0 when never set)
//   16 u64  wall time of the send, milliseconds since the epoch
//   24 ...  the text, UTF-8, without terminator (the datagram's length ends it)
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/log/LogSink.h"

namespace zr {

inline constexpr uint32_t kLogFrameMagic = 0x474C525A;
inline constexpr uint8_t kLogFrameVersion = 1;
inline constexpr size_t kLogFrameHeader = 24;
inline constexpr size_t kLogTextMax = 1023;  // callers never format more

inline constexpr int kModuleFirewall = 3;
inline constexpr int kModuleNat = 4;
inline constexpr int kModuleDhcp = 9;
inline constexpr uint16_t kDefaultLogPort = 1965;

struct LogFrame {
  uint8_t module = 0;
  uint8_t level = 0;
  uint32_t pid = 0;
  uint32_t debugPid = 0;
  uint64_t timeMs = 0;
  std::string text;
};

// Encodes a frame into out (header + text, text cut to kLogTextMax bytes).
std::string EncodeLogFrame(const LogFrame& frame);
// Decodes a datagram; false when it is not a frame of ours (short, wrong
// magic or version).
bool DecodeLogFrame(const void* data, size_t length, LogFrame& out);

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
// or "Error FormatMessage!" when the system has none. One shared buffer: use
// the result before the next call.
const char* ErrorText(int code);

}  // namespace zr

// Logging at a call site with repeat suppression.
#define ZR_LOG(level, ...) ::zr::LogAtSite(::zr::LogSiteId(__FILE__, __LINE__), (level), __VA_ARGS__)
// Logging that is never suppressed; it counts as "another site" for the gate.
#define ZR_LOG_ALWAYS(level, ...) ::zr::LogAtSite(0, (level), __VA_ARGS__)
