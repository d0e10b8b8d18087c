/*
 * Receives the services' log datagrams on a UDP socket and turns each into one escaped,
 * time-stamped text line on stdout or an appended file, and optionally into syslog. Open binds the
 * socket and picks the output; Run then polls the socket and a signalfd, draining datagrams in
 * batches through HandleDatagram, which decodes, formats and writes. SIGHUP calls ReopenOutput,
 * and any other signal read there ends Run after one last drain. The counters frames_ and
 * rejected_ and the writeFailing_ flag are shared by these steps.
 */
#include "tools/zrlogd/LogCollector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zr::logd {

namespace {

constexpr size_t kDatagramMax = 65536;
// Bounds the work done per wake, so that a steady flood still lets a SIGHUP or a stop be read
// within one batch.
constexpr int kDrainBatch = 256;  // datagrams per wake before signals are looked at again

// Length of the well-formed UTF-8 character at p (at most left bytes), or 0
// when the bytes there are not one (stray continuation, overlong form,
// surrogate, beyond U+10FFFF, cut short).
size_t Utf8CharLength(const uint8_t* p, size_t left) {
  // The second byte's range rules out overlong forms and out-of-range points: E0 needs A0..BF, ED
  // stops at 9F (no surrogates), F0 needs 90..BF, F4 stops at 8F (nothing above U+10FFFF). C3 A9
  // gives 2; E0 80 80 gives 0. Later bytes only need to be continuation bytes.
  uint8_t b = p[0];
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < need || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < need; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return need;
}

// Always two upper-case hex digits: 0x07 becomes \x07.
void AppendHex(std::string& out, uint8_t b) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[b >> 4];
  out += kDigits[b & 15];
}

uint64_t WallMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// False as well for years that do not fit the line's four digits.
bool LocalTime(uint64_t ms, std::tm& out) {
  // The check keeps tm_year + 1900 within 0..9999, so that %04d prints exactly four digits.
  auto seconds = static_cast<std::time_t>(ms / 1000);
  return localtime_r(&seconds, &out) != nullptr && out.tm_year >= -1900 && out.tm_year <= 9999 - 1900;
}

}  // namespace

const char* CollectorUsage() {
  return "usage: zrlogd [-p PORT] [-b ADDRESS] [-s] [-o FILE]\n"
         "  -p PORT     UDP port to listen on (default 1965; 0 picks a free one)\n"
         "  -b ADDRESS  IPv4 address to listen on (default 127.0.0.1)\n"
         "  -s          also send every line to syslog (facility daemon)\n"
         "  -o FILE     append the lines to FILE instead of stdout (SIGHUP reopens it)\n";
}

// A later option overrides an earlier one of the same kind. The value lambda advances i, so an
// option's argument is never looked at as an option itself.
Result<CollectorOptions> ParseCollectorOptions(const std::vector<std::string>& args) {
  CollectorOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    if (arg == "-s") {
      options.toSyslog = true;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "-p") {
      const std::string* v = value();
      if (!v) return MakeError(EINVAL, "-p needs a port");
      unsigned long port = 0;
      // At most five digits, so the accumulation cannot overflow: "70000" passes this check and is
      // refused by the range test below, while "080" is taken as 80.
      bool digits = !v->empty() && v->size() <= 5;
      for (char c : *v) {
        digits = digits && c >= '0' && c <= '9';
        port = port * 10 + static_cast<unsigned long>(c - '0');
      }
      if (!digits || port > 65535) return MakeError(EINVAL, "bad port " + *v);
      options.port = static_cast<unsigned>(port);
    } else if (arg == "-b") {
      const std::string* v = value();
      in_addr probe{};
      if (!v) return MakeError(EINVAL, "-b needs an address");
      // The text is only checked here; Open parses it again into the socket address.
      if (inet_pton(AF_INET, v->c_str(), &probe) != 1) return MakeError(EINVAL, "bad address " + *v);
      options.bindAddress = *v;
    } else if (arg == "-o") {
      const std::string* v = value();
      if (!v || v->empty()) return MakeError(EINVAL, "-o needs a file");
      options.outputPath = *v;
    } else {
      return MakeError(EINVAL, "unknown option " + arg);
    }
  }
  return options;
}

std::string LogModuleName(int module) {
  switch (module) {
    case kModuleFirewall: return "Firewall";
    case kModuleNat: return "ZRNat";
    case kModuleDhcp: return "LanDhcp";
    default: return std::to_string(module);
  }
}

std::string EscapeLogText(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t size = text.size();
  for (size_t i = 0; i < size;) {
    uint8_t b = p[i];
    if (b == '\\') {
      out += "\\\\";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      AppendHex(out, b);
    } else if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      // A byte that does not start a valid character is escaped alone, and scanning resumes at the
      // next byte, which stays in step with any later valid text.
      size_t n = Utf8CharLength(p + i, size - i);
      // C1 controls (U+0080..U+009F, C2 80..C2 9F) move terminals as C0 ones do.
      bool c1 = n == 2 && b == 0xC2 && p[i + 1] < 0xA0;
      if (n == 0 || c1) {
        AppendHex(out, b);
      } else {
        out.append(text.data() + i, n);
        i += n;
        continue;
      }
    }
    ++i;
  }
  return out;
}

std::string FormatSyslogText(const LogFrame& frame) {
  return LogModuleName(frame.module) + "(" + std::to_string(frame.module) + ") L" +
         std::to_string(frame.level) + " pid=" + std::to_string(frame.pid) + " " + EscapeLogText(frame.text);
}

std::string FormatLogLine(const LogFrame& frame, uint64_t receivedMs) {
  uint64_t ms = frame.timeMs;
  std::tm when{};
  // ms is switched together with the broken-down time, so the date and the milliseconds always
  // come from the same clock value.
  if (!LocalTime(ms, when)) {
    ms = receivedMs;
    LocalTime(ms, when);
  }
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03u ", when.tm_year + 1900,
                when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec,
                static_cast<unsigned>(ms % 1000));
  return stamp + FormatSyslogText(frame) + "\n";
}

int SyslogPriority(int level) {
  // Level 0 carries the console's numbered configuration errors and the
  // lines' and threads' comings and goings; 1 refusals and missing optional
  // files; 2 faults that stop a function (session table full, firewall
  // unusable); 3 the technical detail behind failures and the debug traces.
  switch (level) {
    case 0: return LOG_NOTICE;
    case 1: return LOG_WARNING;
    case 2: return LOG_ERR;
    case 3: return LOG_INFO;
    default: return LOG_DEBUG;
  }
}

LogCollector::LogCollector(CollectorOptions options) : options_(std::move(options)), buffer_(kDatagramMax) {}

// ownsOutput_ stays false for stdout, so standard output is never closed here.
LogCollector::~LogCollector() {
  if (socket_ >= 0) close(socket_);
  if (ownsOutput_ && output_ >= 0) close(output_);
  if (options_.toSyslog) closelog();
}

// The socket is bound before the output is opened, and openlog runs only once both have worked. A
// failure returns with socket_ possibly still open; the destructor closes it.
Status LogCollector::Open() {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(options_.port));
  if (options_.port > 65535 || inet_pton(AF_INET, options_.bindAddress.c_str(), &at.sin_addr) != 1)
    return MakeError(EINVAL, "bad address " + options_.bindAddress + ":" + std::to_string(options_.port));
  socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket_ < 0) return ErrnoError("socket");
  if (bind(socket_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
    return ErrnoError("cannot listen on " + options_.bindAddress + ":" + std::to_string(options_.port));
  if (options_.outputPath.empty()) {
    output_ = STDOUT_FILENO;
  } else {
    Status opened = ReopenOutput();
    if (!opened) return opened;
  }
  if (options_.toSyslog) openlog("zrlogd", LOG_PID, LOG_DAEMON);
  return {};
}

// The new file is opened before the old one is closed, so a failed reopen leaves writing on the
// previous descriptor. Clearing writeFailing_ lets the next failure be reported again. With no -o
// path nothing changes.
Status LogCollector::ReopenOutput() {
  if (options_.outputPath.empty()) return {};
  int fd = open(options_.outputPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return ErrnoError("cannot open " + options_.outputPath);
  if (ownsOutput_ && output_ >= 0) close(output_);
  output_ = fd;
  ownsOutput_ = true;
  writeFailing_ = false;
  return {};
}

// An empty string when the socket is not open or getsockname fails.
std::string LogCollector::BoundAddress() const {
  sockaddr_in at{};
  socklen_t length = sizeof at;
  if (socket_ < 0 || getsockname(socket_, reinterpret_cast<sockaddr*>(&at), &length) != 0) return "";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &at.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(at.sin_port));
}

// Short writes are resumed and EINTR is retried. A zero or failing write drops the rest of the
// line and prints one message per run of failures; a full write ends the run.
void LogCollector::WriteLine(const std::string& line) {
  // One write per line: appends from one write never interleave with another
  // writer's, and a reader of the file never sees half a line for long.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(output_, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (!writeFailing_)
        std::fprintf(stderr, "zrlogd: cannot write the log: %s\n", n < 0 ? std::strerror(errno) : "no room");
      writeFailing_ = true;
      return;
    }
  }
  writeFailing_ = false;
}

// A datagram that does not decode as a frame is only counted, with no output.
void LogCollector::HandleDatagram(const uint8_t* data, size_t length, uint64_t receivedMs) {
  LogFrame frame;
  if (!DecodeLogFrame(data, length, frame)) {
    ++rejected_;
    return;
  }
  ++frames_;
  WriteLine(FormatLogLine(frame, receivedMs));
  if (options_.toSyslog) syslog(SyslogPriority(frame.level), "%s", FormatSyslogText(frame).c_str());
}

void LogCollector::ReceiveAll() {
  for (int i = 0; i < kDrainBatch; ++i) {
    // With MSG_TRUNC recv returns the datagram's real length, so one longer than the buffer is
    // noticed and dropped instead of being decoded cut short.
    ssize_t n = recv(socket_, buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) return;  // EAGAIN: all taken; anything else: try at the next wake
    if (static_cast<size_t>(n) > buffer_.size()) {
      ++rejected_;  // longer than any datagram of ours can be
      continue;
    }
    HandleDatagram(buffer_.data(), static_cast<size_t>(n), WallMs());
  }
}

// Polls with a one-second timeout. In a wake that has both, the signal is handled before the
// socket. A poll error other than EINTR ends Run just as a stop does.
void LogCollector::Run(int signalFd) {
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {signalFd, POLLIN, 0}};
    int ready = poll(fds, 2, 1000);
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "zrlogd: poll: %s\n", std::strerror(errno));
      return;
    }
    if (ready <= 0) continue;
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      // A short read of the signalfd is ignored, and that wake goes on to the socket.
      if (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGHUP) {
          Status reopened = ReopenOutput();
          if (!reopened) std::fprintf(stderr, "zrlogd: %s\n", reopened.error().text.c_str());
        } else {
          // Whatever arrived before the stop is still written.
          ReceiveAll();
          return;
        }
      }
    }
    if (fds[0].revents & POLLIN) ReceiveAll();
  }
}

}  // namespace zr::logd
