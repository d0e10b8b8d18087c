// Running a system program by argument vector (posix_spawnp, never a shell),
// with text for its standard input, its output collected, and a bound on how
// long it may take: a program that does not end in time is killed.
//
// Used by the line pings, the queue-rules loader (iptables-restore) and the
// service manager (systemctl).
#pragma once

#include <string>
#include <vector>

#include "base/Result.h"

namespace zr {

struct CommandOutcome {
  int exitCode = -1;    // exit status; 128 + signal when killed by a signal
  std::string output;   // standard output and error together, cut at 64 KiB
};

// argv[0] is the program (looked up in PATH when it has no '/'). Error codes:
// ENOENT when the program cannot be started, ETIMEDOUT when it was killed
// after timeoutMs, others from the system. A program that ran and failed is
// not an error here: look at exitCode.
Result<CommandOutcome> RunCommand(const std::vector<std::string>& argv, const std::string& input,
                                  int timeoutMs);

}  // namespace zr
