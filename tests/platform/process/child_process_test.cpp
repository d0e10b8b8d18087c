/*
 * Starts real child processes through ChildProcess::Start and checks what each child sees and how
 * its end is reported. Inputs arrive whole on the exact descriptor numbers asked for, standard
 * streams point at /dev/null, the child leads its own session with the test as its parent, and a
 * SIGTERM blocked by the starter still reaches it. Each test gets a fresh directory from mkdtemp
 * for the files the child writes, and the directory is removed after the test. Ends come back from
 * WaitEnd and Poll, with a death by signal given as 128 plus the signal number.
 */
#include "platform/process/ChildProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zr {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary directory, created in SetUp and removed with everything in it
// in TearDown.
class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr_child_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Reads the whole file in binary mode, so NUL and high bytes come back unchanged for byte-exact
  // comparison.
  std::string Slurp(const std::string& name) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir;
};

TEST_F(ChildProcessTest, InputsArriveWholeOnTheirOwnDescriptors) {
  // Bytes of every value, a NUL among them, and an input on the descriptor
  // number the other's pipe might have had.
  std::string binary;
  // All 256 byte values from 0 to 255 in order, so any byte lost or translated on the way shows up
  // in the comparison.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  ChildSpec spec;
  // The word after the script becomes $0 and dir becomes $1; the script copies descriptor 3 to
  // "three" and descriptor 4 to "four", then exits with 7.
  spec.argv = {"/bin/sh", "-c", "cat <&3 > \"$1/three\"; cat <&4 > \"$1/four\"; exit 7", "sh", dir};
  // Listed with 4 before 3, so the test only passes if each input is placed on its named number
  // whatever the order of the list.
  spec.inputs = {{4, binary}, {3, "user \"a b\"\n"}};
  auto child = ChildProcess::Start(spec);
  ASSERT_TRUE(child) << child.error().text;
  // 7 is the script's own exit status, returned within the 10000 ms bound.
  EXPECT_EQ((*child)->WaitEnd(10000), 7);
  EXPECT_EQ(Slurp("three"), "user \"a b\"\n");
  EXPECT_EQ(Slurp("four"), binary);
}

TEST_F(ChildProcessTest, StandardStreamsAreNullAndTheSessionIsItsOwn) {
  auto child = ChildProcess::Start({{"sleep", "30"}, {}, true});
  ASSERT_TRUE(child) << child.error().text;
  const std::string proc = "/proc/" + std::to_string((*child)->Pid());
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_EQ(fs::read_symlink(proc + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  }
  // /proc/PID/stat: pid (comm) state ppid pgrp session ...
  std::ifstream stat(proc + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may itself contain spaces or ')', so parsing starts after the
  // last ')'; the +2 skips ") " and lands on the state field.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  rest >> state >> ppid >> pgrp >> session;
  // A session id equal to the child's pid means the child is the leader of a new session; a ppid
  // equal to getpid() means the test process started it directly.
  EXPECT_EQ(session, (*child)->Pid());
  EXPECT_EQ(ppid, getpid());
}

TEST_F(ChildProcessTest, SignalsReachTheChildEvenWhenTheStarterBlocksThem) {
  // The service host blocks SIGTERM in its threads; the child must not
  // inherit that, or pppd could not be asked to end.
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Blocked only around Start and restored on the next line, so just the mask the child inherits
  // at start matters to the test.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &before), 0);
  auto child = ChildProcess::Start({{"sleep", "30"}, {}, true});
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(child) << child.error().text;
  // While the child runs, Poll gives nullopt, and WaitEnd(50) gives nullopt once its 50 ms bound
  // passes.
  EXPECT_EQ((*child)->Poll(), std::nullopt);
  EXPECT_EQ((*child)->WaitEnd(50), std::nullopt);
  (*child)->Signal(SIGTERM);
  // Death by signal is reported as 128 plus the signal number: SIGTERM, which is 15 on Linux,
  // gives 143.
  EXPECT_EQ((*child)->WaitEnd(10000), 128 + SIGTERM);
  EXPECT_EQ((*child)->Poll(), 128 + SIGTERM);  // reaped once, remembered
}

TEST_F(ChildProcessTest, DroppingARunningChildEndsAndReapsIt) {
  pid_t pid;
  {
    auto child = ChildProcess::Start({{"sleep", "30"}, {}, true});
    ASSERT_TRUE(child) << child.error().text;
    pid = (*child)->Pid();
  }
  // kill with signal 0 only checks whether the pid exists; ESRCH after the handle's scope ends
  // shows the child was ended and reaped when its handle was destroyed.
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);  // not even a zombie
}

TEST_F(ChildProcessTest, RefusesWhatItCannotStart) {
  auto missing = ChildProcess::Start({{dir + "/no-such-program"}, {}, true});
  ASSERT_FALSE(missing);
  // A program that cannot be executed fails Start itself with ENOENT rather than producing a child
  // with an exit status.
  EXPECT_EQ(missing.error().code, ENOENT);
  // EINVAL covers an empty argv, an input on descriptor 2 (one of the standard streams), and an
  // input one byte longer than kMaxChildInput.
  EXPECT_EQ(ChildProcess::Start({{}, {}, true}).error().code, EINVAL);
  EXPECT_EQ(ChildProcess::Start({{"true"}, {{2, "x"}}, true}).error().code, EINVAL);
  EXPECT_EQ(ChildProcess::Start({{"true"}, {{3, std::string(kMaxChildInput + 1, 'x')}}, true}).error().code, EINVAL);
}

}  // namespace
}  // namespace zr
