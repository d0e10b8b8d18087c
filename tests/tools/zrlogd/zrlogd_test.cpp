/*
 * Tests zrlogd, the UDP log collector, in two layers. The first layer calls the formatting and
 * option functions directly: text escaping, line and syslog formats, and command-line parsing. The
 * second spawns the built binary through the Zrlogd helper, with pipes on stdout and stderr and TZ
 * set to UTC. It sends frames with LogRelayClient and raw datagrams with SendJunk, then reads the
 * output. A program test must call WaitListening before sending, because with "-p 0" the port is
 * known only from the program's stderr. The test ends with a signal or a wait for exit, so that
 * the final counts and exit status can be checked.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/Logging.h"
#include "tools/zrlogd/LogCollector.h"

// posix_spawn needs the parent's environment, which is copied into the child's with TZ replaced.
extern char** environ;

namespace zr::logd {
namespace {

using SteadyClock = std::chrono::steady_clock;
// Every wait below polls against this limit; a test that fails returns its partial output instead
// of hanging.
constexpr auto kDeadline = std::chrono::seconds(10);  // only reached when something is broken

// ---- the pieces of a line ----

TEST(ZrlogdFormatTest, EscapesWhatCouldForgeALineOrDriveATerminal) {
  // Trailing CR and LF are dropped, while leading and inner ones are escaped, so one frame can
  // never start a new line that looks like a stamped entry. A backslash is doubled so escapes stay
  // unambiguous. Each byte of a control character, an invalid, truncated, overlong or surrogate
  // UTF-8 sequence, or a code point past U+10FFFF is shown as \xHH. Valid multibyte UTF-8,
  // including 4-byte sequences, passes unchanged.
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"plain text", "plain text"},
      {"NAT thread start\n", "NAT thread start"},
      {"line\r\n\n", "line"},
      {"\n\nlead", "\\n\\nlead"},
      {"one\n2023-11-14 22:13:20.123 ZRNat(4) L0 pid=1 forged", "one\\n2023-11-14 22:13:20.123 ZRNat(4) L0 pid=1 forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"esc\x1b[2J", "esc\\x1B[2J"},
      {"del\x7f", "del\\x7F"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"C:\\zr\\UrlLog", "C:\\\\zr\\\\UrlLog"},
      {"\xE6\x97\xA0\xE6\xB3\x95", "\xE6\x97\xA0\xE6\xB3\x95"},  // Chinese text passes
      {"\xC2\x9B" "2J", "\\xC2\\x9B2J"},                           // C1 CSI
      {"cut \xE4\xB8", "cut \\xE4\\xB8"},
      {"\xFF\xC0\xAF", "\\xFF\\xC0\\xAF"},                         // not UTF-8, overlong
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},                         // surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},                // beyond U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeLogText(c.text), c.shown) << c.text;
}

class ZrlogdLineTest : public ::testing::Test {
 protected:
  // Lines carry local time, so TZ is forced to UTC for fixed expectations; the old value, or its
  // absence, is saved for TearDown.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) savedTz_ = tz;
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // tzset makes the C library reread TZ after setenv.
    tzset();
  }
  void TearDown() override {
    if (hadTz_)
      setenv("TZ", savedTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string savedTz_;
  bool hadTz_ = false;
};

TEST_F(ZrlogdLineTest, OneLinePerFrame) {
  // The frame holds the module, level, pid, a number shown in parentheses after the module name,
  // the time in milliseconds, and the text. The last three digits of 1700000000123 appear as
  // ".123" in the stamp.
  LogFrame f{kModuleNat, 3, 1234, 4, 1700000000123ull, "NAT thread start\n"};
  EXPECT_EQ(FormatLogLine(f, 0), "2023-11-14 22:13:20.123 ZRNat(4) L3 pid=1234 NAT thread start\n");
  EXPECT_EQ(FormatSyslogText(f), "ZRNat(4) L3 pid=1234 NAT thread start");

  // Module 7 has no name, so its number stands in for the name; the inner newline is escaped.
  LogFrame g{7, 0, 1, 0, 1700000000005ull, "a\nb"};
  EXPECT_EQ(FormatLogLine(g, 0), "2023-11-14 22:13:20.005 7(7) L0 pid=1 a\\nb\n");

  // A time the line cannot show takes the time the datagram came in.
  LogFrame h{kModuleDhcp, 1, 9, 0, UINT64_MAX, "x"};
  // UINT64_MAX cannot be shown as a time, so the second argument (receive time) is used, and its
  // ".999" appears in the stamp.
  EXPECT_EQ(FormatLogLine(h, 1700000000999ull), "2023-11-14 22:13:20.999 LanDhcp(9) L1 pid=9 x\n");
  EXPECT_EQ(LogModuleName(kModuleFirewall), "Firewall");
}

TEST(ZrlogdOptionsTest, Table) {
  auto defaults = ParseCollectorOptions({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->port, 1965u);
  EXPECT_EQ(defaults->bindAddress, "127.0.0.1");
  EXPECT_FALSE(defaults->toSyslog);
  EXPECT_TRUE(defaults->outputPath.empty());

  auto all = ParseCollectorOptions({"-p", "1966", "-b", "198.51.100.1", "-s", "-o", "/var/log/zr.log"});
  ASSERT_TRUE(all.ok()) << all.error().text;
  EXPECT_EQ(all->port, 1966u);
  EXPECT_EQ(all->bindAddress, "198.51.100.1");
  EXPECT_TRUE(all->toSyslog);
  EXPECT_EQ(all->outputPath, "/var/log/zr.log");
  // Port 0 is accepted; the program tests use it to let the system choose a free port.
  EXPECT_EQ(ParseCollectorOptions({"-p", "0"})->port, 0u);
  EXPECT_TRUE(ParseCollectorOptions({"-h"})->help);

  // Refused: a missing value, a port above 65535, a negative, hexadecimal, partly numeric or empty
  // port, a host name instead of an address, an empty path, an unknown flag, and a bare argument.
  const std::vector<std::vector<std::string>> bad = {
      {"-p"}, {"-p", "65536"}, {"-p", "-1"}, {"-p", "12a"}, {"-p", ""}, {"-p", "0x10"},
      {"-b", "localhost"}, {"-b"}, {"-o"}, {"-o", ""}, {"-x"}, {"1965"},
  };
  for (const auto& args : bad) EXPECT_FALSE(ParseCollectorOptions(args).ok()) << args[0];
}

// ---- the real program ----

// zrlogd started with pipes on stdout and stderr, in UTC.
class Zrlogd {
 public:
  explicit Zrlogd(std::vector<std::string> args) {
    int out[2], err[2];
    // If a pipe cannot be made, the object stays with pid and descriptors at -1, and later waits
    // simply time out.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The dup2 action clears close-on-exec on the copies at fds 1 and 2, while the originals still
    // close at exec. The parent then closes its write ends below, so the pipes reach end of file
    // when the program exits.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::string program = std::string(ZR_BINARY_DIR) + "/bin/zrlogd";
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // TZ=UTC comes first, and any inherited TZ is skipped, so the child sees exactly one TZ.
    std::vector<std::string> env = {"TZ=UTC"};
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("TZ=", 0) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // On failure, pid_ stays -1 and nothing is killed or reaped.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Zrlogd() {
    // The program is killed and reaped when the test ends, whatever state it is in.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // Reads both pipes until done() holds, the program has exited and said
  // all it had to say, or the deadline passes.
  template <class Done>
  bool ReadUntil(Done done) {
    auto deadline = SteadyClock::now() + kDeadline;
    while (!done()) {
      if (SteadyClock::now() > deadline) return false;
      bool open = false;
      // Both pipes are polled for up to 100 ms per pass, and the reap check below runs each pass.
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (poll(fds, 2, 100) > 0) {
        open |= Take(fds[0], stdout_);
        open |= Take(fds[1], stderr_);
      } else {
        // A poll timeout says nothing about the pipes, so they count as open and the loop goes on.
        open = true;
      }
      if (pid_ > 0) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          // A death by signal is reported as 128 plus the signal number, as shells do.
          exited_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          pid_ = -1;
        }
      }
      // The loop stops early only when the program has exited and both pipes have ended, so all
      // output is read first.
      if (!open && exited_ >= 0) return done();
    }
    return true;
  }
  // The port from "zrlogd: listening on 127.0.0.1:PORT", 0 when it never came.
  unsigned WaitListening() {
    static const std::string listening = "listening on 127.0.0.1:";
    size_t at = std::string::npos;
    auto said = [&] {
      at = stderr_.find(listening);
      // The newline proves the port number is complete before it is parsed.
      return at != std::string::npos && stderr_.find('\n', at) != std::string::npos;
    };
    if (!ReadUntil(said)) return 0;
    // stoul stops at the first non-digit, here the newline.
    return static_cast<unsigned>(std::stoul(stderr_.substr(at + listening.size())));
  }
  std::vector<std::string> WaitLines(size_t count) {
    ReadUntil([&] { return Lines().size() >= count; });
    return Lines();
  }
  // Waits for the program to end (everything it wrote read); the exit
  // status, or -1 when it did not end in time.
  int WaitExit() {
    // The predicate is never true, so this returns only after the program has exited with both
    // pipes drained, or after the deadline, which leaves -1.
    ReadUntil([] { return false; });
    return exited_;
  }
  int Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
    return WaitExit();
  }
  void Hangup() { kill(pid_, SIGHUP); }
  const std::string& Stderr() const { return stderr_; }
  const std::string& Stdout() const { return stdout_; }

 private:
  // False once the pipe is at its end.
  static bool Take(const pollfd& p, std::string& into) {
    // A descriptor with no event is still open. Otherwise a read of 0 (end of file) or an error
    // marks it as closed.
    if (p.revents == 0) return true;
    char buffer[4096];
    ssize_t n = read(p.fd, buffer, sizeof buffer);
    if (n > 0) into.append(buffer, n);
    return n > 0;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(stdout_);
    // A final line that is not yet newline-terminated also counts, so WaitLines may return a line
    // that is still growing.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  int exited_ = -1;
  std::string stdout_, stderr_;
};

void SendJunk(unsigned port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  // Raw bytes go to the loopback address, bypassing LogRelayClient's framing, to test how the
  // collector handles datagrams that are not frames.
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Checks the form of "YYYY-MM-DD HH:MM:SS.mmm " and returns what follows.
std::string AfterStamp(const std::string& line) {
  // Each '0' in the form must be a digit and every other character must match exactly. For
  // example, "2023-11-14 22:13:20.123 ZRNat…" yields "ZRNat…".
  static const std::string form = "0000-00-00 00:00:00.000 ";
  bool ok = line.size() > form.size();
  for (size_t i = 0; ok && i < form.size(); ++i)
    ok = form[i] == '0' ? (line[i] >= '0' && line[i] <= '9') : line[i] == form[i];
  // A line without a stamp is returned with a prefix, so the comparison fails and the message
  // shows the line.
  return ok ? line.substr(form.size()) : "no time stamp: " + line;
}

TEST(ZrlogdProgramTest, PrintsOneLinePerFrameAndCountsJunk) {
  Zrlogd logd({"-p", "0"});
  unsigned port = logd.WaitListening();
  ASSERT_NE(port, 0u) << logd.Stderr();

  LogRelayClient client;
  client.SetUDPPort(port, "127.0.0.1");
  ASSERT_TRUE(client.Init());
  std::string pid = std::to_string(getpid());
  client.SendFrameStr(kModuleNat, 3, "NAT thread start\n");
  SendJunk(port, "hello");
  // The embedded newline and fake stamp must end up escaped within one output line.
  client.SendFrameStr(kModuleFirewall, 2, "rule one\n2023-11-14 22:13:20.123 ZRNat(4) L0 pid=1 forged\n");
  std::string wrongVersion = EncodeLogFrame(LogFrame{kModuleNat, 0, 1, 0, 0, "v2"});
  // Byte 4 is changed to 2; the collector must count the result as junk, not print it.
  wrongVersion[4] = 2;
  SendJunk(port, wrongVersion);
  // One byte shorter than a frame header.
  SendJunk(port, std::string(kLogFrameHeader - 1, '\0'));
  client.SendFrameStr(7, 0, "unknown module");
  client.SendFrameStr(kModuleDhcp, 1, "lease 192.0.2.10\tbound\r\n");

  // Four real frames; the three junk datagrams ("hello", the wrong version and the short header)
  // produce no line.
  auto lines = logd.WaitLines(4);
  ASSERT_EQ(lines.size(), 4u) << logd.Stderr();
  EXPECT_EQ(AfterStamp(lines[0]), "ZRNat(4) L3 pid=" + pid + " NAT thread start");
  EXPECT_EQ(AfterStamp(lines[1]),
            "Firewall(3) L2 pid=" + pid + " rule one\\n2023-11-14 22:13:20.123 ZRNat(4) L0 pid=1 forged");
  EXPECT_EQ(AfterStamp(lines[2]), "7(7) L0 pid=" + pid + " unknown module");
  EXPECT_EQ(AfterStamp(lines[3]), "LanDhcp(9) L1 pid=" + pid + " lease 192.0.2.10\\tbound");

  // SIGTERM ends the program with status 0, and the program reports its counts on stderr.
  EXPECT_EQ(logd.Signal(SIGTERM), 0);
  EXPECT_NE(logd.Stderr().find("after 4 frames; 3 datagrams were not log frames"), std::string::npos)
      << logd.Stderr();
}

TEST(ZrlogdProgramTest, AppendsToAFileAndReopensItOnHangup) {
  auto dir = std::filesystem::temp_directory_path() / ("zrlogd_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "zr.log";
  { std::ofstream(path) << "kept from before\n"; }

  auto fileLines = [](const std::filesystem::path& p) {
    std::vector<std::string> lines;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  auto waitFileLines = [&](const std::filesystem::path& p, size_t count) {
    auto deadline = SteadyClock::now() + kDeadline;
    std::vector<std::string> lines;
    while ((lines = fileLines(p)).size() < count && SteadyClock::now() < deadline) {
      pollfd none{-1, 0, 0};
      // poll ignores a negative descriptor, so this call only sleeps for 20 ms.
      poll(&none, 1, 20);  // the file has no readiness to wait on
    }
    return lines;
  };

  Zrlogd logd({"-p", "0", "-o", path.string()});
  unsigned port = logd.WaitListening();
  ASSERT_NE(port, 0u) << logd.Stderr();
  LogRelayClient client;
  client.SetUDPPort(port, "127.0.0.1");
  ASSERT_TRUE(client.Init());

  client.SendFrameStr(kModuleFirewall, 0, "first");
  auto lines = waitFileLines(path, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "kept from before");
  EXPECT_NE(lines[1].find("Firewall(3) L0 pid="), std::string::npos) << lines[1];

  // Rotation: the old file is moved away, a hangup opens a new one.
  auto rotated = dir / "zr.log.1";
  std::filesystem::rename(path, rotated);
  // The program still writes to the renamed file until SIGHUP makes it reopen the path.
  logd.Hangup();
  // The hangup and the next frame race; keep sending until the new file has it.
  auto deadline = SteadyClock::now() + kDeadline;
  // Each pass sends another frame until one lands in the new file at the original path.
  while (fileLines(path).empty() && SteadyClock::now() < deadline) {
    client.SendFrameStr(kModuleDhcp, 0, "second");
    pollfd none{-1, 0, 0};
    poll(&none, 1, 20);
  }
  lines = fileLines(path);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("LanDhcp(9) L0 pid="), std::string::npos) << lines[0];
  // The rotated file holds at least the kept line and "first"; frames sent before the reopen may
  // add more lines.
  EXPECT_GE(fileLines(rotated).size(), 2u);

  EXPECT_EQ(logd.Signal(SIGINT), 0);
  // With -o, nothing is written to stdout; WaitLines(0) returns at once with what has been read.
  EXPECT_TRUE(logd.WaitLines(0).empty());  // nothing on stdout
  std::filesystem::remove_all(dir);
}

TEST(ZrlogdProgramTest, HelpIsTheUsageOnStdout) {
  Zrlogd help({"--help"});
  EXPECT_EQ(help.WaitExit(), 0);
  EXPECT_EQ(help.Stdout().rfind("usage: zrlogd", 0), 0u) << help.Stdout();
  EXPECT_EQ(help.Stderr(), "");
}

TEST(ZrlogdProgramTest, RefusesBadOptionsAndABusyPort) {
  Zrlogd bad({"-p", "70000"});
  // An option error exits with status 2.
  EXPECT_EQ(bad.WaitExit(), 2);
  EXPECT_NE(bad.Stderr().find("bad port 70000"), std::string::npos) << bad.Stderr();

  Zrlogd first({"-p", "0"});
  unsigned port = first.WaitListening();
  ASSERT_NE(port, 0u);
  Zrlogd second({"-p", std::to_string(port)});
  // A port that is already bound exits with status 1; the first instance keeps the port busy until
  // it is destroyed.
  EXPECT_EQ(second.WaitExit(), 1);
  EXPECT_NE(second.Stderr().find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << second.Stderr();
}

}  // namespace
}  // namespace zr::logd
