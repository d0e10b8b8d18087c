// The service host as processes: the probe program (host_probe.cpp) run in
// its modes, stopped by a second process, by signals and by systemd's
// notification protocol, each with its own run directory and run flags.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/shm/SharedRunFlags.h"
#include "runtime/ServiceHost.h"

extern char** environ;

#ifdef ZR_HOST_PROBE

namespace zr {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

class ProbeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zr-probe-XXXXXX";
    dir_ = mkdtemp(pattern);
    shmName_ = "/zr-probe-" + std::to_string(getpid());
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    (void)RemoveSharedRunFlags(shmName_);
    std::filesystem::remove_all(dir_);
  }

  // Starts the probe with args; its stdout and stderr go to files named
  // after tag. env adds to (or, with an empty value, removes from) the
  // environment; systemd's variables are removed unless given.
  pid_t Start(const std::string& tag, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    env.emplace("ZR_RUN_DIR", dir_ + "/run");
    env.emplace("ZR_SHM_NAME", shmName_);
    env.emplace("NOTIFY_SOCKET", "");
    env.emplace("INVOCATION_ID", "");
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.count(kv.substr(0, kv.find('=')))) envStrings.push_back(kv);
    }
    for (const auto& [k, v] : env)
      if (!v.empty()) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    args.insert(args.begin(), ZR_HOST_PROBE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/" + tag + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/" + tag + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, ZR_HOST_PROBE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    if (rc == 0) started_.push_back(pid);
    return pid;
  }

  std::string Output(const std::string& tag, const char* stream) {
    std::ifstream in(dir_ + "/" + tag + "." + stream);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Waits (bounded) until the probe's stderr holds text.
  bool WaitForText(const std::string& tag, const std::string& text, int timeoutMs = 10000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      if (Output(tag, "err").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The exit code, or nullopt when the process is still running at the end
  // of timeoutMs.
  std::optional<int> WaitExit(pid_t pid, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (r < 0 || Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::string dir_, shmName_;
  std::vector<pid_t> started_;
};

TEST_F(ProbeProcessTest, ConsoleRunEndsOnMinusEFromAnotherProcess) {
  pid_t first = Start("first", {"-d"});
  ASSERT_TRUE(WaitForText("first", "probe: running\n")) << Output("first", "err");
  EXPECT_EQ(Output("first", "out"), "Debugging ZR Probe 1.0.\n");

  // A second instance finds the stop event and quits without touching the first.
  pid_t second = Start("second", {"-d"});
  EXPECT_EQ(WaitExit(second, 10000), 1);
  EXPECT_THAT(Output("second", "err"), HasSubstr("ZR Probe: This app instance has exists!\n"));
  EXPECT_EQ(WaitExit(first, 0), std::nullopt) << "the second instance stopped the first";

  pid_t stopper = Start("stopper", {"-e"});
  EXPECT_EQ(WaitExit(stopper, 10000), kExitStopRequested);
  // The running body sees the event within one of its 50 ms waits.
  EXPECT_EQ(WaitExit(first, 1000), 1) << Output("first", "err");
  EXPECT_THAT(Output("first", "err"), HasSubstr("probe: ended\n"));

  // Gone with its owner: the next start runs normally.
  pid_t third = Start("third", {"-d"});
  ASSERT_TRUE(WaitForText("third", "probe: running\n")) << Output("third", "err");
  kill(third, SIGINT);
  EXPECT_EQ(WaitExit(third, 10000), 1);
}

TEST_F(ProbeProcessTest, SignalsStopConsoleAndFacelessRuns) {
  pid_t console = Start("console", {"-d"});
  ASSERT_TRUE(WaitForText("console", "probe: running\n"));
  kill(console, SIGINT);
  EXPECT_EQ(WaitExit(console, 10000), 1);
  EXPECT_EQ(Output("console", "out"), "Debugging ZR Probe 1.0.\nStopping ZR Probe 1.0.\n");
  EXPECT_THAT(Output("console", "err"), HasSubstr("probe: ended\n"));

  for (const char* mode : {"-f", "-a"}) {
    pid_t faceless = Start("faceless", {mode});
    ASSERT_TRUE(WaitForText("faceless", "probe: running\n")) << mode;
    kill(faceless, SIGTERM);
    EXPECT_EQ(WaitExit(faceless, 10000), 1) << mode;
    EXPECT_EQ(Output("faceless", "out"), "") << mode << ": faceless runs print nothing";
    EXPECT_THAT(Output("faceless", "err"), HasSubstr("probe: ended\n")) << mode;
  }
}

TEST_F(ProbeProcessTest, HelpPrintsTheUsageAndRunsNothing) {
  pid_t probe = Start("help", {"-d", "--help"});
  EXPECT_EQ(WaitExit(probe, 10000), 0);
  std::string out = Output("help", "out");
  EXPECT_EQ(out.rfind("usage: ", 0), 0u) << out;
  EXPECT_THAT(out, HasSubstr("ZR Probe 1.0, a service of the ZR gateway (systemd unit zr-probe.service)\n"));
  EXPECT_THAT(out, HasSubstr("  -d            run in this console"));
  EXPECT_EQ(Output("help", "err"), "");
}

TEST_F(ProbeProcessTest, WithoutSystemdTheServiceStartFails) {
  pid_t probe = Start("plain", {});
  EXPECT_EQ(WaitExit(probe, 10000), 0);
  EXPECT_THAT(Output("plain", "err"), HasSubstr("-d"));
  EXPECT_THAT(Output("plain", "err"), ::testing::Not(HasSubstr("probe: running")));
}

// systemd's side of the notification protocol: a datagram socket named by
// NOTIFY_SOCKET, and SIGTERM as the stop.
TEST_F(ProbeProcessTest, UnderSystemdReportsReachTheNotifySocket) {
  std::string path = dir_ + "/notify";
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{10, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto next = [sock] {
    char buf[512];
    ssize_t n = recv(sock, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : std::string("<nothing>");
  };

  pid_t service = Start("service", {}, {{"NOTIFY_SOCKET", path}, {"INVOCATION_ID", "5f3c0ffee"}});
  EXPECT_EQ(next(), "STATUS=Starting");
  EXPECT_EQ(next(), "READY=1\nSTATUS=Running");
  ASSERT_TRUE(WaitForText("service", "probe: running\n"));
  kill(service, SIGTERM);
  EXPECT_EQ(next(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(next(), "STATUS=Stopped");
  EXPECT_EQ(WaitExit(service, 10000), 0) << "a clean stop must not look like a failure to systemd";
  close(sock);
}

}  // namespace
}  // namespace zr

#endif  // ZR_HOST_PROBE
