#include "platform/process/Command.h"

#include "platform/clock/Clock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace zr {
namespace {

constexpr size_t kMaxOutput = 64 * 1024;

struct Fd {
  int fd = -1;
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<CommandOutcome> RunCommand(const std::vector<std::string>& argv, const std::string& input, int timeoutMs) {
  if (argv.empty() || argv[0].empty()) return MakeError(EINVAL, "no program to run");
  // The program's standard input is one end of a socket pair rather than a
  // pipe, so that our writes can say MSG_NOSIGNAL: a program that exits
  // without reading must not take this process down with SIGPIPE.
  int in[2], out[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return ErrnoError("socketpair");
  Fd inOurs{in[0]}, inTheirs{in[1]};
  if (pipe2(out, O_CLOEXEC) != 0) return ErrnoError("pipe");
  Fd outOurs{out[0]}, outTheirs{out[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inTheirs.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, outTheirs.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, outTheirs.fd, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return ErrnoError("start " + argv[0], rc);
  inTheirs.Reset();
  outTheirs.Reset();
  Fd exitFd{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};

  fcntl(inOurs.fd, F_SETFL, O_NONBLOCK);
  fcntl(outOurs.fd, F_SETFL, O_NONBLOCK);
  if (input.empty()) inOurs.Reset();

  CommandOutcome outcome;
  size_t written = 0;
  bool exited = false;
  int status = 0;
  // The real clock even where tests replace the process clock: the child
  // runs in real time.
  SystemClock clock;
  const uint32_t deadline = clock.TickMs() + static_cast<uint32_t>(timeoutMs);
  char buf[4096];
  while (!(exited && outOurs.fd < 0)) {
    int64_t left = static_cast<int32_t>(deadline - clock.TickMs());
    if (left <= 0) {
      if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return MakeError(ETIMEDOUT, argv[0] + " did not end within " + std::to_string(timeoutMs) + " ms");
      }
      break;  // exited, but something it started still holds the output open
    }
    pollfd fds[3];
    int n = 0;
    int inIdx = -1, outIdx = -1, exitIdx = -1;
    if (inOurs.fd >= 0) { inIdx = n; fds[n++] = {inOurs.fd, POLLOUT, 0}; }
    if (outOurs.fd >= 0) { outIdx = n; fds[n++] = {outOurs.fd, POLLIN, 0}; }
    if (!exited && exitFd.fd >= 0) { exitIdx = n; fds[n++] = {exitFd.fd, POLLIN, 0}; }
    // Without a pidfd, look for the exit at least every 50 ms.
    int wait = exitFd.fd >= 0 ? static_cast<int>(left) : static_cast<int>(std::min<int64_t>(left, 50));
    if (poll(fds, n, wait) < 0 && errno != EINTR) break;
    if (inIdx >= 0 && fds[inIdx].revents) {
      ssize_t w = send(inOurs.fd, input.data() + written, input.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) inOurs.Reset();  // it stopped reading
      if (written == input.size()) inOurs.Reset();                    // end of input
    }
    if (outIdx >= 0 && fds[outIdx].revents) {
      ssize_t r = read(outOurs.fd, buf, sizeof buf);
      if (r > 0) {
        size_t keep = std::min(static_cast<size_t>(r), kMaxOutput - std::min(kMaxOutput, outcome.output.size()));
        outcome.output.append(buf, keep);
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        outOurs.Reset();
      }
    }
    if (!exited && (exitIdx < 0 || fds[exitIdx].revents)) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) exited = true;
    }
  }
  if (!exited) waitpid(pid, &status, 0);
  outcome.exitCode = ExitCodeOf(status);
  return outcome;
}

}  // namespace zr
