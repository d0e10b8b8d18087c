/*
 * Exercises named events shared between processes; each name maps to a file-safe lock file under
 * the directory named by ZR_RUN_DIR, which creation makes with mode 0755. The fixture points
 * ZR_RUN_DIR at a fresh temporary tree and restores the variable afterwards. Child forks a process
 * and blocks until that process signals readiness through a pipe, and ExitCode turns its wait
 * status into a number. The tests cover manual and auto reset, a second creator joining the first
 * one's event, the event vanishing once its creator closes or is killed, and wakeups across
 * processes.
 */
#include "platform/events/NamedEvent.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace zr {
namespace {

// Every test gets a run directory of its own (one level deeper than the
// temporary directory, so that its creation is tested too).
class NamedEventTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array. The run
  // directory below it is left for the event code to create.
  void SetUp() override {
    char pattern[] = "/tmp/zr-events-XXXXXX";
    base_ = mkdtemp(pattern);
    runDir_ = base_ + "/run";
    // The previous value, or its absence, is kept so TearDown can put back exactly what was there.
    const char* before = getenv("ZR_RUN_DIR");
    saved_ = before ? std::optional<std::string>(before) : std::nullopt;
    setenv("ZR_RUN_DIR", runDir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) setenv("ZR_RUN_DIR", saved_->c_str(), 1);
    else unsetenv("ZR_RUN_DIR");
    std::filesystem::remove_all(base_);
  }

  // Forks a child that runs body and exits with its result; the parent
  // continues once the child has written to the ready pipe.
  template <class Body>
  pid_t Child(Body body) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    // In the child, the read end is dropped and body runs with the write end. The child leaves
    // through _exit so the parent's test state and atexit handlers are not run a second time.
    if (pid == 0) {
      close(ready[0]);
      _exit(body(ready[1]));
    }
    close(ready[1]);
    char c;
    // A child that exits without calling Ready closes the pipe, so read returns 0 instead of
    // hanging. The test is marked failed, but the pid is still returned so the child can be
    // reaped.
    if (read(ready[0], &c, 1) != 1) ADD_FAILURE() << "child ended before it was ready";
    close(ready[0]);
    return pid;
  }
  static void Ready(int fd) {
    char c = 1;
    (void)!write(fd, &c, 1);
    close(fd);
  }
  static int ExitCode(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child killed by a signal maps to 128 plus the signal number, so SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string base_, runDir_;
  std::optional<std::string> saved_;
};

TEST(NamedEventNameTest, FileSafeNames) {
  struct {
    const char* name;
    const char* file;
  } cases[] = {
      {"DI Ziv Stop", "DI_Ziv_Stop"},
      {"Global\\kdp", "Global_kdp"},
      {"__zr_read_packet__", "__zr_read_packet__"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"ZR LanDHCP Stop", "ZR_LanDHCP_Stop"},
  };
  // Characters such as space, backslash and slash become underscores while dots stay, so
  // "../../etc/passwd" cannot name a path outside the run directory.
  for (const auto& c : cases) EXPECT_EQ(NamedEventFileName(c.name), c.file) << c.name;
}

TEST_F(NamedEventTest, ManualResetStaysSetUntilReset) {
  auto created = CreateNamedEvent("DI Ziv Stop", true, false);
  ASSERT_TRUE(created.ok()) << created.error().text;
  EXPECT_FALSE(created->alreadyExisted);
  NamedEvent& event = *created->event;
  EXPECT_FALSE(event.Wait(0));

  auto opened = OpenNamedEvent("DI Ziv Stop");
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  // Setting twice is the same as setting once. Until Reset, every wait on either handle sees the
  // event set, whichever handle set or resets it.
  opened.value()->Set();
  opened.value()->Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(opened.value()->Wait(0));
  event.Reset();
  EXPECT_FALSE(opened.value()->Wait(0));
  EXPECT_FALSE(event.Wait(20));

  struct stat st{};
  ASSERT_EQ(stat(runDir_.c_str(), &st), 0);
  // Creating the first event made the run directory, one level below the fixture's base, with mode
  // 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(NamedEventTest, AutoResetReleasesOneWaitPerSet) {
  auto created = CreateNamedEvent("ZR LanDHCP Stop", false, true);
  ASSERT_TRUE(created.ok());
  auto opened = OpenNamedEvent("ZR LanDHCP Stop");
  ASSERT_TRUE(opened.ok());
  // Initially set: exactly one of the two handles sees it.
  int seen = created->event->Wait(0) + opened.value()->Wait(0);
  // Each bool adds as 0 or 1. The first wait consumes the auto-reset event's initial state, so the
  // sum is 1.
  EXPECT_EQ(seen, 1);
  // Setting twice before anyone waits still releases one wait.
  created->event->Set();
  created->event->Set();
  EXPECT_TRUE(opened.value()->Wait(0));
  // The second Set found the event already set, so only one wait is released, and the creator's
  // handle then sees it cleared.
  EXPECT_FALSE(created->event->Wait(0));
}

TEST_F(NamedEventTest, SecondCreatorFindsItAndGetsTheSameEvent) {
  auto first = CreateNamedEvent("Global\\kdp", true, false);
  ASSERT_TRUE(first.ok());
  // The second creation's own reset kind and initial state do not count.
  auto second = CreateNamedEvent("Global\\kdp", false, true);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->alreadyExisted);
  EXPECT_FALSE(first->event->Wait(0));
  second->event->Set();
  EXPECT_TRUE(first->event->Wait(0));
  EXPECT_TRUE(second->event->Wait(0));  // manual: both see it
}

TEST_F(NamedEventTest, GoneWithItsCreator) {
  // Before any creation there is no event, so opening fails with ENOENT.
  EXPECT_EQ(OpenNamedEvent("DI Ziv Stop").error().code, ENOENT);
  {
    auto created = CreateNamedEvent("DI Ziv Stop", true, true);
    ASSERT_TRUE(created.ok());
  }
  // The lock file stays, but nobody holds it: no event.
  EXPECT_TRUE(std::filesystem::exists(runDir_ + "/DI_Ziv_Stop.lock"));
  EXPECT_EQ(OpenNamedEvent("DI Ziv Stop").error().code, ENOENT);
  auto again = CreateNamedEvent("DI Ziv Stop", true, false);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->alreadyExisted);
  // The earlier event was created set; the new one starts unset as asked. An empty name is refused
  // with EINVAL.
  EXPECT_FALSE(again->event->Wait(0)) << "the old owner's state leaked into the new event";
  EXPECT_EQ(CreateNamedEvent("", true, false).error().code, EINVAL);
}

TEST_F(NamedEventTest, SetFromAnotherProcessWakesTheWaiter) {
  pid_t waiter = Child([](int ready) {
    // Exit codes tell the parent what happened: 2 means the child was not the first creator, 1
    // means the 10 s wait timed out, and 0 means it was woken.
    auto created = CreateNamedEvent("VE Divezuzu Stop", true, false);
    if (!created || created->alreadyExisted) return 2;
    Ready(ready);
    return created->event->Wait(10000) ? 0 : 1;
  });
  ASSERT_GT(waiter, 0);
  // Once the child is ready, a creation in the parent must join the child's event, so both
  // processes see the same name.
  auto second = CreateNamedEvent("VE Divezuzu Stop", true, false);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->alreadyExisted);
  auto opened = OpenNamedEvent("VE Divezuzu Stop");
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  opened.value()->Set();
  EXPECT_EQ(ExitCode(waiter), 0) << "the waiter timed out instead of being woken";
}

TEST_F(NamedEventTest, AutoResetAcrossProcessesReleasesOneWaiter) {
  auto created = CreateNamedEvent("__zr_read_packet__", false, false);
  ASSERT_TRUE(created.ok());
  // Two processes wait on the event; one Set releases exactly one of them.
  auto waiter = [](int ready) {
    auto opened = OpenNamedEvent("__zr_read_packet__");
    if (!opened) return 2;
    Ready(ready);
    // Each child gives up after 1.5 s, so the one not released exits 1 and exactly one exit code
    // is 0.
    return opened.value()->Wait(1500) ? 0 : 1;
  };
  pid_t a = Child(waiter);
  pid_t b = Child(waiter);
  // The Set comes only after both children reported ready. A child may still be just before its
  // Wait, but an auto-reset event stays set until one wait takes it.
  created->event->Set();
  int released = (ExitCode(a) == 0) + (ExitCode(b) == 0);
  EXPECT_EQ(released, 1);
}

TEST_F(NamedEventTest, CrashedOwnerLeavesNoMarker) {
  pid_t owner = Child([](int ready) {
    auto created = CreateNamedEvent("DI Ziv Stop", true, false);
    if (!created) return 2;
    // The owner sets the event and then pauses, so it only ends through the SIGKILL below.
    created->event->Set();
    Ready(ready);
    pause();
    return 0;
  });
  ASSERT_GT(owner, 0);
  EXPECT_TRUE(OpenNamedEvent("DI Ziv Stop").ok());
  kill(owner, SIGKILL);
  // SIGKILL allows no cleanup in the owner, so this shows the event goes away with the process
  // itself rather than through an orderly close.
  EXPECT_EQ(ExitCode(owner), 128 + SIGKILL);

  EXPECT_EQ(OpenNamedEvent("DI Ziv Stop").error().code, ENOENT);
  auto created = CreateNamedEvent("DI Ziv Stop", true, false);
  ASSERT_TRUE(created.ok());
  EXPECT_FALSE(created->alreadyExisted);
  // The killed owner's set state does not carry over into the new event.
  EXPECT_FALSE(created->event->Wait(0));
}

}  // namespace
}  // namespace zr
