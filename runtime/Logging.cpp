#include "runtime/Logging.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "console/Bytes.h"

namespace zr {

int g_Debug = 0;

namespace {
LogRelayClient* g_client = nullptr;
int g_module = 0;
// Read and written without a lock by every thread, as the gate always was:
// under concurrency a repeat may slip through once or be held back once.
std::atomic<uint32_t> g_lastLogId{0};
thread_local char g_errorText[512];
}  // namespace

std::string EncodeLogFrame(const LogFrame& frame) {
  size_t textLength = std::min(frame.text.size(), kLogTextMax);
  std::string out(kLogFrameHeader + textLength, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  StoreLe32(p, kLogFrameMagic);
  p[4] = kLogFrameVersion;
  p[5] = frame.module;
  p[6] = frame.level;
  p[7] = 0;
  StoreLe32(p + 8, frame.pid);
  StoreLe32(p + 12, frame.debugPid);
  StoreLe64(p + 16, frame.timeMs);
  std::memcpy(p + kLogFrameHeader, frame.text.data(), textLength);
  return out;
}

bool DecodeLogFrame(const void* data, size_t length, LogFrame& out) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (length < kLogFrameHeader) return false;
  if (LoadLe32(p) != kLogFrameMagic || p[4] != kLogFrameVersion) return false;
  out.module = p[5];
  out.level = p[6];
  out.pid = LoadLe32(p + 8);
  out.debugPid = LoadLe32(p + 12);
  out.timeMs = LoadLe64(p + 16);
  out.text.assign(reinterpret_cast<const char*>(p + kLogFrameHeader), length - kLogFrameHeader);
  return true;
}

LogRelayClient::LogRelayClient() = default;
LogRelayClient::~LogRelayClient() {
  if (g_client == this) g_client = nullptr;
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

LogRelayClient* LogClient() { return g_client; }
void SetLogClient(LogRelayClient* client) { g_client = client; }
void SetLogModule(int module) { g_module = module; }
int LogModule() { return g_module; }

bool LogSiteGate(uint32_t site) {
  if (site == 0) {
    g_lastLogId.store(0, std::memory_order_relaxed);
    return true;
  }
  if (g_lastLogId.load(std::memory_order_relaxed) == site) return false;
  g_lastLogId.store(site, std::memory_order_relaxed);
  return true;
}

void ResetLogSiteGate() { g_lastLogId.store(0, std::memory_order_relaxed); }

void LogAtSiteV(uint32_t site, int level, const char* format, va_list args) {
  if (!LogSiteGate(site)) return;
  LogRelayClient* client = g_client;
  if (!client) return;
  char buffer[1024] = {};
  std::vsnprintf(buffer, sizeof buffer, format, args);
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
  char message[400];
  // GNU strerror_r returns the text (possibly a static one) rather than
  // filling the buffer.
  const char* text = strerror_r(code, message, sizeof message);
  if (!text || !*text) return "Error FormatMessage!";
  std::snprintf(g_errorText, sizeof g_errorText, "errCode %d - %s", code, text);
  return g_errorText;
}

}  // namespace zr
