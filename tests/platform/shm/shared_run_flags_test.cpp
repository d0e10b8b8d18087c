/*
 * Tests the named shared run-flag object. A new object starts with its flags clear, and a second
 * process that opens the same name sees and changes the same words. The flags outlive a closed
 * handle until the name is removed. Names must be a slash and one component, and an environment
 * variable can override the default name. The fixture derives a per-process name and removes it
 * after each test, so separate test runs never share flags.
 */
#include "platform/shm/SharedRunFlags.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zr {
namespace {

class SharedRunFlagsTest : public ::testing::Test {
 protected:
  // The result is ignored because a test may already have removed the name;
  // OpeningAgainKeepsTheFlags removes it and then creates it again.
  void TearDown() override { (void)RemoveSharedRunFlags(name); }
  std::string name = "/zr-test-flags-" + std::to_string(getpid());
};

TEST_F(SharedRunFlagsTest, AnotherProcessStopsTheRunningOne) {
  auto flags = OpenSharedRunFlags(name);
  ASSERT_TRUE(flags.ok()) << flags.error().text;
  RunFlagWords& words = flags.value()->Words();
  EXPECT_EQ(words.natRunFlag.load(), 0u);  // a new object starts with both flags clear
  words.natRunFlag = 1;
  words.natThreadsRunning = 1;

  // What "ZRNat -e" does from a process of its own.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child first checks that it sees the parent's 1, and exits with 2 if it does not; _exit
  // skips the test framework's exit handlers in the forked copy.
  if (child == 0) {
    auto mine = OpenSharedRunFlags(name);
    if (!mine || mine.value()->Words().natRunFlag.load() != 1) _exit(2);
    mine.value()->Words().natThreadsRunning = 0;
    mine.value()->Words().natRunFlag = 0;
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child did not see the running flag";
  // The parent reads through its own handle, so 0 here shows that the child's writes reached the
  // parent's words after fork.
  EXPECT_EQ(words.natRunFlag.load(), 0u);
  EXPECT_EQ(words.natThreadsRunning.load(), 0u);
}

TEST_F(SharedRunFlagsTest, OpeningAgainKeepsTheFlags) {
  auto first = OpenSharedRunFlags(name);
  ASSERT_TRUE(first.ok());
  first.value()->Words().natRunFlag = 1;
  // Closing the first handle before reopening makes the flag depend on the named object alone, not
  // on an open handle.
  first.value().reset();
  auto second = OpenSharedRunFlags(name);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value()->Words().natRunFlag.load(), 1u);

  // After removal the same name opens a new object, whose flag reads 0.
  ASSERT_TRUE(RemoveSharedRunFlags(name).ok());
  auto fresh = OpenSharedRunFlags(name);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh.value()->Words().natRunFlag.load(), 0u);
}

TEST(SharedRunFlagsNameTest, OnlySlashAndOneComponent) {
  for (const char* bad : {"", "/", "zr-nat-flags", "/zr/nat", "/../etc"}) {
    auto flags = OpenSharedRunFlags(bad);
    ASSERT_FALSE(flags.ok()) << bad;
    EXPECT_EQ(flags.error().code, EINVAL) << bad;
  }
}

TEST(SharedRunFlagsNameTest, DefaultNameAndOverride) {
  // The old value is saved and restored, and an unset variable is left unset, so later tests see
  // the environment unchanged.
  const char* before = getenv("ZR_SHM_NAME");
  std::string saved = before ? before : "";
  unsetenv("ZR_SHM_NAME");
  EXPECT_EQ(DefaultRunFlagsName(), "/zr-nat-flags");
  setenv("ZR_SHM_NAME", "/zr-test-other", 1);
  EXPECT_EQ(DefaultRunFlagsName(), "/zr-test-other");
  if (before) setenv("ZR_SHM_NAME", saved.c_str(), 1);
  else unsetenv("ZR_SHM_NAME");
}

}  // namespace
}  // namespace zr
