#include "runtime/Logging.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace zr {

int g_Debug = 0;

namespace {
// Set once at start-up and read by every thread that logs.
std::atomic<LogRelayClient*> g_client{nullptr};
int g_module = 0;
// Shared by every thread without a lock, as the gate always was: under
// concurrency a repeat may slip through once or be held back once.
std::atomic<uint32_t> g_lastLogId{0};
// One buffer per thread rather than per process: a caller still uses the
// text before its next call, and two threads no longer overwrite each other.
thread_local char g_errorText[512];
}  // namespace

LogRelayClient::LogRelayClient() = default;
LogRelayClient::~LogRelayClient() {
  LogRelayClient* self = this;
  g_client.compare_exchange_strong(self, nullptr);
}

void LogRelayClient::SetUDPPort(unsigned int port, const char* host) {
  port_ = port;
  host_ = host ? host : "127.0.0.1";
}

bool LogRelayClient::Init() {
  auto sink = OpenUdpLogSink(host_, port_);
  if (!sink) return false;
  sink_ = std::move(sink.value());
  return true;
}

void LogRelayClient::SetDebugPid(int pid) { debugPid_ = static_cast<uint32_t>(pid); }

void LogRelayClient::SetSink(std::unique_ptr<LogSink> sink) { sink_ = std::move(sink); }

int LogRelayClient::SendFrameStr(int module, int level, const char* text) {
  if (!sink_ || !text) return 0;
  LogFrame f;
  f.module = static_cast<uint8_t>(module);
  f.level = static_cast<uint8_t>(level);
  f.pid = static_cast<uint32_t>(getpid());
  f.debugPid = debugPid_;
  f.timeMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  f.text = text;
  std::string bytes = EncodeLogFrame(f);
  sink_->Send(bytes.data(), bytes.size());
  return static_cast<int>(bytes.size());
}

LogRelayClient* LogClient() { return g_client.load(); }
void SetLogClient(LogRelayClient* client) { g_client.store(client); }
void SetLogModule(int module) { g_module = module; }
int LogModule() { return g_module; }

bool LogSiteGate(uint32_t site) {
  // Site 0 (ZR_LOG_ALWAYS) always passes and, by taking the gate, lets the
  // next repeated site through again.
  return g_lastLogId.exchange(site, std::memory_order_relaxed) != site || site == 0;
}

void ResetLogSiteGate() { g_lastLogId.store(0, std::memory_order_relaxed); }

void LogAtSiteV(uint32_t site, int level, const char* format, va_list args) {
  if (!LogSiteGate(site)) return;
  LogRelayClient* client = g_client.load();
  if (!client) return;
  char buffer[kLogTextMax + 1] = {};
  int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  // A text cut at the buffer's end must not end in half a character.
  if (length >= static_cast<int>(sizeof buffer))
    buffer[CompleteUtf8Length(std::string_view(buffer, kLogTextMax))] = '\0';
  client->SendFrameStr(g_module, level, buffer);
}

void LogAtSite(uint32_t site, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogAtSiteV(site, level, format, args);
  va_end(args);
}

const char* ErrorText(int code) {
  if (code == 0) code = errno;
  // The system knows a code when it has a name for it; for any other code
  // strerror_r only makes up "Unknown error N".
  if (!strerrorname_np(code)) return "Error FormatMessage!";
  char message[400];
  // GNU strerror_r returns the text (possibly a static one) rather than
  // filling the buffer.
  const char* text = strerror_r(code, message, sizeof message);
  if (!text || !*text) return "Error FormatMessage!";
  std::snprintf(g_errorText, sizeof g_errorText, "errCode %d - %s", code, text);
  return g_errorText;
}

}  // namespace zr
