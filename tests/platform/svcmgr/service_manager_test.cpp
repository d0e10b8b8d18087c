/*
 * Tests unit-file text and the systemd service manager. UnitFileText turns a UnitSpec (unit name,
 * description, program path, account) into unit text and rejects fields that could add lines or
 * leave the unit directory. SystemdServiceManager writes that text into a unit directory and runs
 * a systemctl command. Here that command is a script that logs each call's arguments, answers
 * is-active from a queue and fails chosen verbs. The tests pin the exact call order for install,
 * remove, start and stop, and how is-active words map to UnitState. FakeServiceManager is checked
 * to answer from its script before its own state.
 */
#include "platform/svcmgr/ServiceManager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/svcmgr/fake_service_manager.h"
#include "tests/platform/svcmgr/fake_systemctl.h"

// Passed to posix_spawn so that systemd-analyze runs with this process's environment.
extern char** environ;

namespace zr {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(UnitFileTest, GoldenText) {
  auto text = UnitFileText({"zr-nat", "DI Ziv 1.0", "/usr/sbin/ZRNat", "zrnat"});
  ASSERT_TRUE(text.ok()) << text.error().text;
  EXPECT_EQ(*text,
            "# The ZRNat service; the package's unit and the one \"ZRNat -i\" writes are this same text.\n"
            "[Unit]\n"
            "Description=DI Ziv 1.0\n"
            "After=network.target\n"
            "\n[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/usr/sbin/ZRNat\"\n"
            "Restart=on-failure\n"
            "User=zrnat\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(UnitFileTest, DialerUnitLeavesItsPppdRunningOnStop) {
  UnitSpec spec{"zr-linedial", "ZR LineAutoDial 1.0", "/usr/sbin/LineDialSvc", ""};
  // KillMode=process appears only when killMainProcessOnly is set, and it goes right after
  // Restart=.
  EXPECT_THAT(*UnitFileText(spec), Not(HasSubstr("KillMode")));
  spec.killMainProcessOnly = true;
  EXPECT_THAT(*UnitFileText(spec), HasSubstr("Restart=on-failure\nKillMode=process\n"));
}

TEST(UnitFileTest, LogAndConfigurationFoldersAreRelativeNames) {
  UnitSpec spec{"zr-nat", "DI Ziv 1.0", "/usr/sbin/ZRNat", ""};
  spec.logsDirectory = "zr zr/UrlLog";
  spec.configurationDirectory = "zr";
  auto text = UnitFileText(spec);
  ASSERT_TRUE(text.ok()) << text.error().text;
  EXPECT_THAT(*text, HasSubstr("Restart=on-failure\nLogsDirectory=zr zr/UrlLog\nConfigurationDirectory=zr\n"));
  // The pointer-to-member loop tries each bad value in both directory fields: an absolute path, a
  // ".." escape, a bare "..", a newline that would add a directive, a double blank, and a '$'.
  for (std::string UnitSpec::*field : {&UnitSpec::logsDirectory, &UnitSpec::configurationDirectory}) {
    UnitSpec bent = spec;
    for (const char* bad : {"/var/log/zr", "zr/../../etc", "..", "zr\nExecStartPre=/bin/sh", "zr  x", "zr$x"}) {
      bent.*field = bad;
      EXPECT_FALSE(UnitFileText(bent).ok()) << bad;
    }
  }
}

TEST(UnitFileTest, PathAndDescriptionStayLiteral) {
  auto text = UnitFileText({"zr-nat", "100% NAT", "/opt/zr gw/$HOME/a%b\\\"c", ""});
  ASSERT_TRUE(text.ok());
  // systemd reads '%' as the start of a specifier, so a literal '%' is written doubled.
  EXPECT_THAT(*text, HasSubstr("Description=100%% NAT\n"));
  // As systemd-analyze verify reads it back: "%%" is '%', "\\" is '\', '$' is
  // not expanded in the program path.
  EXPECT_THAT(*text, HasSubstr("ExecStart=\"/opt/zr gw/$HOME/a%%b\\\\\\\"c\"\n"));
  // An empty account writes no User= line.
  EXPECT_THAT(*text, Not(HasSubstr("User=")));
}

// systemd itself reads a unit we write, with a program path that needs
// quoting and escaping.
TEST(UnitFileTest, SystemdAcceptsIt) {
  const char* analyze = "/usr/bin/systemd-analyze";
  if (access(analyze, X_OK) != 0) GTEST_SKIP() << "no systemd-analyze here";
  // Used only for its scratch unit directory and script; InstallUnit runs that script for
  // daemon-reload and enable.
  testing::FakeSystemctl scratch;
  // The folder name has a blank and the file name has '%' and '$', so verify checks the quoting
  // and escaping; /bin/true is copied in so the program exists and can run.
  std::string program = scratch.UnitDir() + "/zr gw/ZR%Nat$1";
  std::filesystem::create_directory(scratch.UnitDir() + "/zr gw");
  std::filesystem::copy_file("/bin/true", program);
  UnitSpec spec{"zr-verify", "DI Ziv 1.0 (100%)", program, "root"};
  spec.killMainProcessOnly = true;
  spec.logsDirectory = "zr zr/UrlLog";
  spec.configurationDirectory = "zr";
  SystemdServiceManager manager(scratch.UnitDir(), scratch.Script());
  ASSERT_TRUE(manager.InstallUnit(spec).ok());

  std::string unitPath = scratch.UnitDir() + "/zr-verify.service";
  std::vector<char*> argv{const_cast<char*>(analyze), const_cast<char*>("verify"), unitPath.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string report = scratch.UnitDir() + "/verify.txt";
  posix_spawn_file_actions_addopen(&actions, 1, report.c_str(), O_WRONLY | O_CREAT, 0644);
  // stderr is joined to the report file, so any warning verify prints lands there; a pass needs
  // exit 0 and an empty report.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, analyze, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::ifstream in(report);
  std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_EQ(said, "");
}

TEST(UnitFileTest, RejectsWhatCouldAddLinesOrEscapeTheDirectory) {
  struct Case {
    UnitSpec spec;
    const char* why;
  } cases[] = {
      {{"zr-nat", "DI Ziv", "/usr/sbin/ZRNat", "root\nExecStartPre=/bin/sh"}, "newline in account"},
      {{"zr-nat", "DI Ziv", "/usr/sbin/ZRNat", "DOMAIN\\user"}, "Windows account"},
      {{"zr-nat", "DI Ziv", "/usr/sbin/ZRNat", "-root"}, "leading hyphen"},
      {{"zr-nat", "DI Ziv", "/usr/sbin/ZRNat", std::string(33, 'a')}, "account too long"},
      {{"zr-nat", "DI\nZiv", "/usr/sbin/ZRNat", ""}, "newline in description"},
      {{"zr-nat", "DI Ziv", "ZRNat", ""}, "relative program path"},
      {{"zr-nat", "DI Ziv", "/usr/sbin/ZR\nNat", ""}, "newline in path"},
      {{"../zr-nat", "DI Ziv", "/usr/sbin/ZRNat", ""}, "path in unit name"},
      {{"zr nat", "DI Ziv", "/usr/sbin/ZRNat", ""}, "blank in unit name"},
      {{"", "DI Ziv", "/usr/sbin/ZRNat", ""}, "empty unit name"},
  };
  for (const auto& c : cases) {
    auto text = UnitFileText(c.spec);
    ASSERT_FALSE(text.ok()) << c.why;
    EXPECT_EQ(text.error().code, EINVAL) << c.why;
  }
  // An underscore, a dot, an inner hyphen and a digit are accepted, unlike the leading hyphen
  // rejected above.
  EXPECT_TRUE(ValidUserName("_zr.nat-1"));
}

TEST(UnitStateTest, EveryWordOfIsActive) {
  const char* words[] = {"inactive", "activating", "active", "deactivating", "reloading", "failed"};
  for (const char* w : words) {
    UnitState s;
    ASSERT_TRUE(ParseUnitState(w, s)) << w;
    EXPECT_STREQ(UnitStateText(s), w);
  }
  UnitState s;
  EXPECT_FALSE(ParseUnitState("unknown", s));
  // The match is exact: a trailing blank is not trimmed.
  EXPECT_FALSE(ParseUnitState("active ", s));
}

class SystemdManagerTest : public ::testing::Test {
 protected:
  testing::FakeSystemctl fake;
  // Members initialise in declaration order, so the script and directories exist before the
  // manager is built from their paths.
  SystemdServiceManager manager{fake.UnitDir(), fake.Script()};
  UnitSpec spec{"zr-test", "ZR Test 1.0", "/usr/sbin/ZRTest", ""};
};

TEST_F(SystemdManagerTest, InstallWritesEnablesAndNeverOverwrites) {
  ASSERT_TRUE(manager.Open().ok());
  EXPECT_EQ(manager.OpenUnit("zr-test").error().code, ENOENT);
  ASSERT_TRUE(manager.InstallUnit(spec).ok());
  EXPECT_EQ(fake.UnitFile("zr-test"), *UnitFileText(spec));
  // The unit is written first, then daemon-reload, then enable.
  EXPECT_THAT(fake.Calls(), ElementsAre("daemon-reload", "enable zr-test.service"));
  EXPECT_TRUE(manager.OpenUnit("zr-test").ok());

  fake.ClearCalls();
  UnitSpec other = spec;
  other.execPath = "/elsewhere/ZRTest";
  // A second install with another path fails with EEXIST before it writes anything or runs
  // systemctl, and it leaves no temporary file in the directory.
  Status again = manager.InstallUnit(other);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(fake.UnitFile("zr-test"), *UnitFileText(spec));
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_THAT(fake.UnitDirEntries(), ElementsAre("zr-test.service"));
}

TEST_F(SystemdManagerTest, FailedEnableLeavesNoUnitBehind) {
  fake.Fail("enable", "Failed to enable unit: Access denied");
  Status s = manager.InstallUnit(spec);
  ASSERT_FALSE(s.ok());
  // The error text carries the command, its exit code and its stderr.
  EXPECT_THAT(s.error().text, HasSubstr("systemctl enable zr-test.service exited with 1: Failed to enable unit: Access denied"));
  EXPECT_FALSE(fake.HasUnit("zr-test"));
  EXPECT_TRUE(fake.UnitDirEntries().empty());
  // After enable fails, the manager deletes the unit file and reloads again, hence the third
  // daemon-reload; because nothing is left behind, the install at the end succeeds.
  EXPECT_THAT(fake.Calls(), ElementsAre("daemon-reload", "enable zr-test.service", "daemon-reload"));

  fake.Heal("enable");
  EXPECT_TRUE(manager.InstallUnit(spec).ok());
}

TEST_F(SystemdManagerTest, RemoveDisablesDeletesAndReloads) {
  ASSERT_TRUE(manager.InstallUnit(spec).ok());
  fake.ClearCalls();
  ASSERT_TRUE(manager.RemoveUnit("zr-test").ok());
  EXPECT_FALSE(fake.HasUnit("zr-test"));
  // Disable runs before the file is deleted and the daemon reloaded; a second remove finds no file
  // and gives ENOENT.
  EXPECT_THAT(fake.Calls(), ElementsAre("disable zr-test.service", "daemon-reload"));
  EXPECT_EQ(manager.RemoveUnit("zr-test").error().code, ENOENT);
}

TEST_F(SystemdManagerTest, RemoveKeepsTheUnitWhenDisableFails) {
  ASSERT_TRUE(manager.InstallUnit(spec).ok());
  fake.Fail("disable", "Failed to disable unit");
  EXPECT_FALSE(manager.RemoveUnit("zr-test").ok());
  EXPECT_TRUE(fake.HasUnit("zr-test"));
}

TEST_F(SystemdManagerTest, StartStopAndStateWords) {
  // Each QueryState uses one queued word. Once the queue is empty the script answers "inactive"
  // with exit 3, and that must read as Inactive, not an error. StartUnit and StopUnit use no
  // queued words.
  fake.QueueStates({"activating", "active", "deactivating", "failed"});
  EXPECT_TRUE(manager.StartUnit("zr-test").ok());
  EXPECT_EQ(*manager.QueryState("zr-test"), UnitState::Activating);
  EXPECT_EQ(*manager.QueryState("zr-test"), UnitState::Active);
  EXPECT_EQ(*manager.QueryState("zr-test"), UnitState::Deactivating);
  EXPECT_EQ(*manager.QueryState("zr-test"), UnitState::Failed);
  EXPECT_EQ(*manager.QueryState("zr-test"), UnitState::Inactive);
  EXPECT_TRUE(manager.StopUnit("zr-test").ok());
  fake.QueueStates({"what"});
  // A word that is not a unit state gives EPROTO.
  EXPECT_EQ(manager.QueryState("zr-test").error().code, EPROTO);

  fake.Fail("start", "Job for zr-test.service failed.");
  Status s = manager.StartUnit("zr-test");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text, HasSubstr("Job for zr-test.service failed."));
  // The name is rejected before systemctl runs.
  EXPECT_EQ(manager.StartUnit("../x").error().code, EINVAL);
}

TEST_F(SystemdManagerTest, OpenNeedsTheDirectoryAndTheCommand) {
  EXPECT_EQ(SystemdServiceManager(fake.UnitDir() + "/missing", fake.Script()).Open().error().code, ENOENT);
  EXPECT_EQ(SystemdServiceManager(fake.UnitDir(), fake.UnitDir() + "/no-systemctl").Open().error().code, ENOENT);
  // A bare name is looked up in PATH, as posix_spawnp will.
  EXPECT_TRUE(SystemdServiceManager(fake.UnitDir(), "sh").Open().ok());
  // A bare name that is not found in PATH fails Open.
  EXPECT_FALSE(SystemdServiceManager(fake.UnitDir(), "zr-no-such-command").Open().ok());
  // A command that cannot run is an error, not a state.
  SystemdServiceManager missing(fake.UnitDir(), fake.UnitDir() + "/no-systemctl");
  EXPECT_EQ(missing.QueryState("zr-test").error().code, ENOENT);
}

TEST(FakeServiceManagerTest, ScriptedStatesThenTheUnitsOwn) {
  FakeServiceManager fake;
  ASSERT_TRUE(fake.InstallUnit({"zr-a", "A", "/usr/sbin/A", ""}).ok());
  EXPECT_EQ(fake.InstallUnit({"zr-a", "A", "/usr/sbin/A", ""}).error().code, EEXIST);
  // The scripted answers, errors included, come first in order; then the unit's own state follows:
  // Inactive after install, Active after start.
  fake.queryScript = {UnitState::Activating, Error{EIO, "gone"}};
  EXPECT_EQ(*fake.QueryState("zr-a"), UnitState::Activating);
  EXPECT_EQ(fake.QueryState("zr-a").error().code, EIO);
  EXPECT_EQ(*fake.QueryState("zr-a"), UnitState::Inactive);
  ASSERT_TRUE(fake.StartUnit("zr-a").ok());
  EXPECT_EQ(*fake.QueryState("zr-a"), UnitState::Active);
  fake.stopError = Error{EPERM, "no"};
  EXPECT_FALSE(fake.StopUnit("zr-a").ok());
  EXPECT_TRUE(fake.StopUnit("zr-a").ok());  // an injected error is used once
}

}  // namespace
}  // namespace zr
