/*
 * Tests RunCommand and the system pinger built on it. RunCommand runs an argument vector with
 * given input and a time limit, and returns the exit code and the output of stdout and stderr
 * together. The pinger takes only strict dotted IPv4 targets and a positive count, and calls the
 * given program with a fixed argument list. It maps exit 0 to reachable, exit 1 to unreachable and
 * any other code to EIO.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/process/Command.h"
#include "platform/ping/Ping.h"
#include "tests/platform/registry/temp_dir.h"

namespace zr {
namespace {

TEST(RunCommand, FeedsInputAndCollectsOutputAndStatus) {
  // cat echoes the input first and the error line follows, so both streams land in one output in
  // the order written.
  Result<CommandOutcome> r = RunCommand({"sh", "-c", "cat; echo err >&2; exit 3"}, "line one\nline two\n", 5000);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->output, "line one\nline two\nerr\n");
}

TEST(RunCommand, SurvivesAProgramThatDoesNotRead) {
  // More than any pipe holds: the writes hit a closed reader.
  Result<CommandOutcome> r = RunCommand({"true"}, std::string(4 << 20, 'x'), 5000);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->exitCode, 0);
}

TEST(RunCommand, KillsAProgramThatOverstays) {
  Result<CommandOutcome> r = RunCommand({"sleep", "30"}, "", 200);
  ASSERT_FALSE(r);
  // The 200 ms limit ends the 30 s sleep, and a timeout is returned as an error rather than an
  // outcome.
  EXPECT_EQ(r.error().code, ETIMEDOUT);
}

TEST(RunCommand, ReportsAMissingProgram) {
  Result<CommandOutcome> r = RunCommand({"/nonexistent/zr-no-such-program"}, "", 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOENT);
}

TEST(Ping, AcceptsOnlyDottedAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"198.51.100.53", true}, {"0.0.0.0", true},     {"255.255.255.255", true},
      {"256.1.1.1", false},    {"1.2.3", false},      {"1.2.3.4.5", false},
      {"1.2.3.4 ", false},     {" 1.2.3.4", false},   {"-c1", false},
      {"1.2.3.0004", false},   {"dns.example", false}, {"1.2.3.4;reboot", false},
      {"", false},             {"1..2.3", false},
  };
  // Octets above 255, too few or too many parts, a fourth digit, spaces, option-like text and
  // trailing characters are all refused.
  for (auto [text, ok] : cases) EXPECT_EQ(IsDottedIpv4(text), ok) << text;
}

TEST(Ping, RunsPingWithAnArgumentVector) {
  testing::TempDir dir;
  // A stand-in ping: records its arguments, answers by the last octet.
  testing::WriteBytes(dir / "ping", "#!/bin/sh\nprintf '%s\\n' \"$*\" > " + dir / "args" +
                                        "\ncase \"$7\" in *.1) exit 0;; *.2) exit 1;; *) exit 2;; esac\n");
  chmod((dir / "ping").c_str(), 0755);
  std::unique_ptr<Pinger> pinger = MakeSystemPinger(dir / "ping");

  Result<bool> up = pinger->Ping("198.51.100.1", 2, 1);
  ASSERT_TRUE(up) << up.error().text;
  EXPECT_TRUE(*up);
  EXPECT_EQ(testing::ReadBytes(dir / "args"), "-n -q -c 2 -W 1 198.51.100.1\n");

  Result<bool> silent = pinger->Ping("198.51.100.2", 4, 1);
  ASSERT_TRUE(silent);
  EXPECT_FALSE(*silent);
  // A target ending in .3 makes the script exit 2, which the pinger reports as EIO.
  EXPECT_EQ(pinger->Ping("198.51.100.3", 1, 1).error().code, EIO);

  std::remove((dir / "args").c_str());
  EXPECT_EQ(pinger->Ping("-f 198.51.100.1", 1, 1).error().code, EINVAL);
  EXPECT_EQ(pinger->Ping("198.51.100.1", 0, 1).error().code, EINVAL);
  // The args file was removed before these calls, so an empty read shows that neither refused call
  // ran the program.
  EXPECT_EQ(testing::ReadBytes(dir / "args"), "");  // refused targets never ran
}

}  // namespace
}  // namespace zr
