// A program started by argument vector (posix_spawnp, never a shell) that
// keeps running while its starter goes on with other work: the starter looks
// at it now and then, may signal it, and reaps it. RunCommand is the
// run-to-the-end form; this one is for programs whose end is not bounded by
// their own work, such as pppd negotiating a link.
//
// Secrets reach the program on descriptors of their own: each input is the
// read end of a pipe that already holds the whole text and is closed for
// writing, so the text is never on a command line, in the environment or in
// a file. Standard input, output and error are /dev/null.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Result.h"

namespace zr {

struct ChildInput {
  int fd = 3;        // the descriptor number in the child (3 or more)
  std::string text;  // at most kMaxChildInput bytes
};

// What a pipe takes without a reader: the whole text is written before the
// child starts.
inline constexpr size_t kMaxChildInput = 4096;

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is the program (PATH lookup when it has no '/')
  std::vector<ChildInput> inputs;
  // A session of its own: a Ctrl+C meant for the starter's terminal does
  // not reach the child, which its starter ends itself.
  bool newSession = true;
};

class ChildProcess {
 public:
  // Error codes: EINVAL for an empty program or an unusable input, ENOENT
  // (and others from the system) when the program cannot be started.
  static Result<std::unique_ptr<ChildProcess>> Start(const ChildSpec& spec);

  // A child that still runs is killed (SIGKILL) and reaped: nothing is left
  // behind as a zombie.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Reaps the child when it has ended; its exit status (128 + signal when a
  // signal ended it), nothing while it runs.
  std::optional<int> Poll();
  // Waits at most timeoutMs for the end; the exit status when it ended.
  std::optional<int> WaitEnd(int timeoutMs);
  // Sends a signal unless the child has already been reaped.
  void Signal(int signal);

 private:
  explicit ChildProcess(pid_t pid, int pidFd) : pid_(pid), pidFd_(pidFd) {}

  pid_t pid_;
  int pidFd_;  // -1 without pidfd support
  std::optional<int> exitCode_;
};

}  // namespace zr
