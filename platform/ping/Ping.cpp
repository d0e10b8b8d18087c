/*
 * Checks a ping target as dotted IPv4, then runs ping with an argument vector through RunCommand
 * under a time bound and maps its exit status to a result.
 */
#include "platform/ping/Ping.h"

#include "platform/process/Command.h"

namespace zr {

bool IsDottedIpv4(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) value = value * 10 + (text[i++] - '0');
    // An empty part, as in "1..2.3" or a trailing dot, fails, and so does a value above 255.
    if (i == start || value > 255) return false;
    ++parts;
    if (i == text.size()) return parts == 4;
    // A fifth part fails here, because parts is already 4 when the fourth dot is reached.
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
}

namespace {

class SystemPinger final : public Pinger {
 public:
  explicit SystemPinger(std::string program) : program_(std::move(program)) {}

  Result<bool> Ping(const std::string& target, int count, int waitSeconds) override {
    if (!IsDottedIpv4(target)) return MakeError(EINVAL, "ping target is not an IPv4 address: " + target);
    if (count < 1 || count > 100) return MakeError(EINVAL, "ping count out of range");
    // The raised value is used both for the bound and for the -W argument.
    if (waitSeconds < 1) waitSeconds = 1;
    // -n: no name lookups; ping sends one request a second, so the run
    // takes about count seconds plus the last wait.
    int boundMs = (count * (waitSeconds + 1) + 2) * 1000;
    Result<CommandOutcome> r = RunCommand({program_, "-n", "-q", "-c", std::to_string(count), "-W",
                                           std::to_string(waitSeconds), target},
                                          "", boundMs);
    if (!r) return r.error();
    if (r->exitCode == 0) return true;
    if (r->exitCode == 1) return false;  // ran, no reply
    // Any other exit status becomes EIO, with ping's output in the text.
    return MakeError(EIO, program_ + " failed (" + std::to_string(r->exitCode) + "): " + r->output);
  }

 private:
  std::string program_;
};

}  // namespace

std::unique_ptr<Pinger> MakeSystemPinger(std::string program) {
  return std::make_unique<SystemPinger>(std::move(program));
}

}  // namespace zr
