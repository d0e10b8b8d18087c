#include "platform/process/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace zr {
namespace {

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The read end of a pipe that holds the whole text, moved to a number above
// every target descriptor so that no dup2 of the spawn overwrites another
// input before it is placed.
Result<int> FilledPipe(const std::string& text, int floor) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return ErrnoError("pipe");
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(p[1], text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = ErrnoError("write to a pipe");
      close(p[0]);
      close(p[1]);
      return e;
    }
    done += static_cast<size_t>(n);
  }
  close(p[1]);
  int high = fcntl(p[0], F_DUPFD_CLOEXEC, floor);
  int err = errno;
  close(p[0]);
  if (high < 0) return ErrnoError("fcntl F_DUPFD", err);
  return high;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ChildSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return MakeError(EINVAL, "no program to run");
  int highest = 2;
  for (const ChildInput& in : spec.inputs) {
    if (in.fd < 3) return MakeError(EINVAL, "an input needs a descriptor above 2");
    if (in.text.size() > kMaxChildInput) return MakeError(EINVAL, "an input is longer than a pipe takes at once");
    highest = std::max(highest, in.fd);
  }
  std::vector<int> readEnds;
  auto closeAll = [&] {
    for (int fd : readEnds) close(fd);
  };
  for (const ChildInput& in : spec.inputs) {
    auto fd = FilledPipe(in.text, highest + 1);
    if (!fd) {
      closeAll();
      return fd.error();
    }
    readEnds.push_back(*fd);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (size_t i = 0; i < spec.inputs.size(); ++i) {
    // dup2 leaves the copy open across exec; the original closes at exec.
    posix_spawn_file_actions_adddup2(&actions, readEnds[i], spec.inputs[i].fd);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  // The starter may block signals in its threads (the service host blocks
  // SIGINT and SIGTERM); the child starts with none blocked and the
  // default actions, as a program started from a shell would.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);  // neither can have an action of its own
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> args;
  for (const std::string& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  closeAll();
  if (rc != 0) return ErrnoError("start " + spec.argv[0], rc);
  int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pidFd));
}

ChildProcess::~ChildProcess() {
  if (!exitCode_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  }
  if (pidFd_ >= 0) close(pidFd_);
}

std::optional<int> ChildProcess::Poll() {
  if (exitCode_) return exitCode_;
  int status = 0;
  pid_t w = waitpid(pid_, &status, WNOHANG);
  if (w == pid_) {
    exitCode_ = ExitCodeOf(status);
  } else if (w < 0 && errno == ECHILD) {
    exitCode_ = -1;  // someone else reaped it: it has ended all the same
  }
  return exitCode_;
}

std::optional<int> ChildProcess::WaitEnd(int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    if (auto code = Poll()) return code;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    if (pidFd_ >= 0) {
      pollfd p{pidFd_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(left, 10)));
    }
  }
}

void ChildProcess::Signal(int signal) {
  if (!exitCode_) kill(pid_, signal);
}

}  // namespace zr
