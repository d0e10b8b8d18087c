/*
 * Checks the Registry interface twice: once on RegistryFile, which keeps a text file on disk, and
 * once on FakeRegistry, which other programs' tests use, and expects the same behaviour from both.
 * Names compare without regard to case, keys exist through their sub-keys, values the text form
 * cannot hold are refused, and Update applies its changes all together or not at all. Tests only
 * for the file cover how it is created and what mode it gets, how a hand-edited file keeps its
 * shape, never rewriting a file that fails to parse, and increments not lost between two threads
 * and a forked process. The last tests cover the process-wide registry choice and the fake's
 * failure and write-count controls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "platform/registry/RegText.h"
#include "platform/registry/RegistryFile.h"
#include "platform/registry/fake_registry.h"
#include "tests/platform/registry/temp_dir.h"

namespace zr {
namespace {

using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

// A key below kDialKey, used to show that a parent exists through its sub-key.
constexpr std::string_view kDialKeyEntry = "HKEY_LOCAL_MACHINE\\Software\\Tarvex\\LineAutoDial\\Office";

// The same behaviour from the file and from the fake the programs' tests use.
class RegistryBehaviour : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // true runs the tests on a file in a fresh temporary directory, whose parent directories do
    // not exist yet; false runs them on the in-memory fake.
    if (GetParam()) {
      registry_ = std::make_unique<RegistryFile>(dir_ / "etc/zr/registry.reg");
    } else {
      registry_ = std::make_unique<FakeRegistry>();
    }
  }
  Registry& R() { return *registry_; }

  TempDir dir_;
  std::unique_ptr<Registry> registry_;
};

// The parameter names the instances File and Fake in test output.
INSTANTIATE_TEST_SUITE_P(FileAndFake, RegistryBehaviour, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "File" : "Fake"; });

TEST_P(RegistryBehaviour, NamesCompareWithoutCase) {
  ASSERT_TRUE(R().SetValue(kConsoleKey, "inipath", RegValue::String("/srv/zr/ZRCtrl.ini")));
  // The spellings the services use for the console key all name it.
  for (const char* key : {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\Firewall\\FirewallCtrl",
                          "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\FireWall\\FirewallCTRL",
                          "hkey_local_machine\\software\\tarvex\\firewall\\firewallctrl"}) {
    auto v = R().GetValue(key, "INIPATH");
    ASSERT_TRUE(v) << key;
    EXPECT_EQ(v->text, "/srv/zr/ZRCtrl.ini");
  }
  // A set through another spelling of both key and value name replaces the same value rather than
  // adding one.
  ASSERT_TRUE(R().SetValue("HKEY_LOCAL_MACHINE\\software\\TARVEX\\firewall\\FirewallCtrl", "IniPath",
                           RegValue::String("/b")));
  EXPECT_EQ(R().GetValue(kConsoleKey, "inipath")->text, "/b");
}

TEST_P(RegistryBehaviour, KeysValuesAndTheirAbsence) {
  EXPECT_EQ(R().GetValue(kNatKey, "TcpTime").error().code, ENOENT);
  EXPECT_FALSE(R().KeyExists(kNatKey));
  // The hive itself always counts as existing.
  EXPECT_TRUE(R().KeyExists("HKEY_LOCAL_MACHINE"));

  ASSERT_TRUE(R().SetValue(kDialKeyEntry, "user", RegValue::String("0123abcd")));
  EXPECT_TRUE(R().KeyExists(kDialKeyEntry));
  EXPECT_TRUE(R().KeyExists(kDialKey));  // a parent exists through its sub-key
  // A prefix of a key's name is not a parent: only whole components count.
  EXPECT_FALSE(R().KeyExists("HKEY_LOCAL_MACHINE\\Software\\Tarvex\\LineAutoDia"));
  EXPECT_EQ(R().GetValue(kDialKeyEntry, "password").error().code, ENOENT);
  EXPECT_EQ(R().GetValue(kDialKey, "user").error().code, ENOENT);

  ASSERT_TRUE(R().CreateKey(kNatKey));
  EXPECT_TRUE(R().KeyExists(kNatKey));
  EXPECT_EQ(R().DeleteValue(kNatKey, "TcpTime").error().code, ENOENT);

  ASSERT_TRUE(R().SetValue(kDialKey, "AutoDial", RegValue::Dword(1)));
  // Deleting a key also removes its sub-keys, and the name matches without regard to case.
  ASSERT_TRUE(R().DeleteKey("hkey_local_machine\\software\\tarvex\\lineautodial"));
  EXPECT_FALSE(R().KeyExists(kDialKeyEntry));
  EXPECT_FALSE(R().KeyExists(kDialKey));
  EXPECT_TRUE(R().KeyExists(kNatKey));
  EXPECT_EQ(R().DeleteKey(kDialKey).error().code, ENOENT);
  // The hive itself cannot be deleted.
  EXPECT_EQ(R().DeleteKey("HKEY_LOCAL_MACHINE").error().code, EINVAL);
}

TEST_P(RegistryBehaviour, RefusesWhatTheFileCannotHold) {
  const RegValue ok = RegValue::String("x");
  // Refused: a path without a hive, a trailing backslash that leaves an empty component, a ']' or
  // line break that would break the header line, a line break in a value name, invalid UTF-8, and
  // a NUL inside a multi string.
  EXPECT_EQ(R().SetValue("SOFTWARE\\Tarvex", "a", ok).error().code, EINVAL);
  EXPECT_EQ(R().SetValue("HKEY_LOCAL_MACHINE\\A\\", "a", ok).error().code, EINVAL);
  EXPECT_EQ(R().SetValue("HKEY_LOCAL_MACHINE\\A]\n[B", "a", ok).error().code, EINVAL);
  EXPECT_EQ(R().SetValue(kNatKey, "a\nb", ok).error().code, EINVAL);
  EXPECT_EQ(R().SetValue(kNatKey, "a", RegValue::Expand("\xff")).error().code, EINVAL);
  EXPECT_EQ(R().SetValue(kNatKey, "a", RegValue::Multi({std::string("a\0b", 3)})).error().code, EINVAL);
  // No refused set leaves a key behind.
  EXPECT_FALSE(R().KeyExists(kNatKey));
}

TEST_P(RegistryBehaviour, UpdateAppliesAllOrNothing) {
  // The set inside succeeds, but the failing status of the function discards it.
  Status failed = R().Update([](Registry& r) -> Status {
    EXPECT_TRUE(r.SetValue(kNatKey, "TcpTime", RegValue::Dword(1)));
    return MakeError(EIO, "changed my mind");
  });
  EXPECT_EQ(failed.error().code, EIO);
  EXPECT_FALSE(R().KeyExists(kNatKey));

  ASSERT_TRUE(R().Update([](Registry& r) -> Status {
    for (const char* name : {"TcpTime", "UdpTime", "IcmpTime"}) {
      if (Status s = r.SetValue(kNatKey, name, RegValue::Dword(60000)); !s) return s;
    }
    // The changes made so far are visible inside the same update.
    return r.GetValue(kNatKey, "udptime") ? Status{} : Status{MakeError(ENOENT, "lost")};
  }));
  // All three values from the successful update are kept.
  EXPECT_EQ(R().GetValue(kNatKey, "IcmpTime")->dword, 60000u);
}

TEST(RegistryFile, FirstWriteCreatesTheFileAndItsDirectory) {
  TempDir dir;
  RegistryFile reg(dir / "etc/zr/registry.reg");
  EXPECT_EQ(reg.GetValue(kConsoleKey, "inipath").error().code, ENOENT);
  // A read of a file that is not there gives ENOENT and creates neither the file nor its
  // directories.
  EXPECT_FALSE(std::filesystem::exists(reg.Path()));  // reading creates nothing

  ASSERT_TRUE(reg.SetValue(kNatKey, "TcpTime", RegValue::Dword(120000)));
  EXPECT_EQ(ReadBytes(reg.Path()),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\FIREWALL\\NAT]\n"
            "\"TcpTime\"=dword:0001d4c0\n\n");
  struct stat st {};
  ASSERT_EQ(::stat(reg.Path().c_str(), &st), 0);
  // A newly created file gets mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A mode the administrator chose survives the rewrite.
  ASSERT_EQ(::chmod(reg.Path().c_str(), 0640), 0);
  ASSERT_TRUE(reg.SetValue(kNatKey, "UdpTime", RegValue::Dword(60000)));
  ASSERT_EQ(::stat(reg.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(RegistryFile, HandEditedFileKeepsItsShape) {
  TempDir dir;
  const std::string path = dir / "registry.reg";
  WriteBytes(path,
             "Windows Registry Editor Version 5.00\r\n\r\n"
             "; written by hand\r\n"
             "[HKEY_LOCAL_MACHINE\\Software\\Tarvex\\LineAutoDial]\r\n"
             "\"AutoDial\"=dword:00000001\r\n"
             "\"dial0\"=\"Office\"\r\n"
             "\r\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\FIREWALL\\FIREWALLCTRL]\r\n"
             "\"inipath\"=\"/srv/zr/ZRCtrl.ini\"\r\n");
  RegistryFile reg(path);
  // Setting through an upper-case spelling keeps the file's own spelling of both the key and the
  // value name.
  ASSERT_TRUE(reg.SetValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\TARVEX\\LINEAUTODIAL", "AUTODIAL", RegValue::Dword(0)));
  ASSERT_TRUE(reg.SetValue(kNatKey, "TcpTime", RegValue::Dword(1)));
  // CRLF becomes LF and the comment is kept; a blank line follows the comment, and the new NAT key
  // is added at the end.
  EXPECT_EQ(ReadBytes(path),
            "Windows Registry Editor Version 5.00\n\n"
            "; written by hand\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Tarvex\\LineAutoDial]\n"
            "\"AutoDial\"=dword:00000000\n"
            "\"dial0\"=\"Office\"\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\FIREWALL\\FIREWALLCTRL]\n"
            "\"inipath\"=\"/srv/zr/ZRCtrl.ini\"\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\FIREWALL\\NAT]\n"
            "\"TcpTime\"=dword:00000001\n\n");
}

TEST(RegistryFile, MalformedOrCutFileIsNeverRewritten) {
  TempDir dir;
  const std::string path = dir / "registry.reg";
  RegistryFile reg(path);
  // A 60-character multi wraps in the text form, so the file has a continuation line to cut after.
  ASSERT_TRUE(reg.SetValue(kDialKey, "dial0", RegValue::Multi({std::string(60, 'x')})));
  std::string good = ReadBytes(path);
  const std::string broken[] = {
      good.substr(0, good.find("\\\n") + 2),  // cut after a line that promises more
      good + "[HKEY_LOCAL_MACHINE\\X]\n\"a\"=\"C:\\x\"\n",
      "Windows Registry Editor Version 4.00\n",
  };
  for (const std::string& text : broken) {
    WriteBytes(path, text);
    auto v = reg.GetValue(kDialKey, "dial0");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code, EINVAL);
    // The error names the file path first, so the damaged file is easy to find.
    EXPECT_EQ(v.error().text.rfind(path + ":", 0), 0u) << v.error().text;
    EXPECT_FALSE(reg.KeyExists(kDialKey));

    EXPECT_EQ(reg.SetValue(kNatKey, "TcpTime", RegValue::Dword(1)).error().code, EINVAL);
    EXPECT_EQ(reg.DeleteKey(kDialKey).error().code, EINVAL);
    // Neither a failed set nor a failed delete touched the damaged file.
    EXPECT_EQ(ReadBytes(path), text);
  }
  // Nothing but the file and its lock file stands in the directory.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) ++entries;
  // Two entries, the file and its lock file, so a refused write leaves no temporary file behind.
  EXPECT_EQ(entries, 2u);
}

// Read-modify-write of one counter from many writers: the exclusive lock
// and the re-read under it must not lose an increment.
bool Increment(const std::string& path, int times) {
  // Each call opens its own RegistryFile on the path, so the threads and the forked process share
  // only the file on disk.
  RegistryFile reg(path);
  for (int i = 0; i < times; ++i) {
    Status s = reg.Update([](Registry& r) -> Status {
      auto v = r.GetValue(kNatKey, "Counter");
      // A counter that does not exist yet starts at 1.
      return r.SetValue(kNatKey, "Counter", RegValue::Dword(v ? v->dword + 1 : 1));
    });
    if (!s) return false;
  }
  return true;
}

TEST(RegistryFile, ConcurrentWritersLoseNoUpdate) {
  TempDir dir;
  const std::string path = dir / "registry.reg";
  constexpr int kTimes = 40;

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the forked copy without running the parent's exit handlers, and reports success as
  // status 0.
  if (child == 0) ::_exit(Increment(path, kTimes) ? 0 : 1);
  bool okA = false, okB = false;
  std::thread a([&] { okA = Increment(path, kTimes); });
  std::thread b([&] { okB = Increment(path, kTimes); });
  a.join();
  b.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(okA && okB);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Three writers each add 40, so the counter must read 120.
  EXPECT_EQ(RegistryFile(path).GetValue(kNatKey, "Counter")->dword, 3u * kTimes);
}

TEST(RegistryProcess, PathFromEnvironmentAndReplaceableRegistry) {
  // The variable's previous value is saved so the test can restore it.
  const char* saved = std::getenv("ZR_REGISTRY");
  std::string keep = saved ? saved : "";
  ::setenv("ZR_REGISTRY", "/tmp/x/registry.reg", 1);
  EXPECT_EQ(DefaultRegistryPath(), "/tmp/x/registry.reg");
  ::unsetenv("ZR_REGISTRY");
  // Without ZR_REGISTRY, the default path is /etc/zr/registry.reg.
  EXPECT_EQ(DefaultRegistryPath(), "/etc/zr/registry.reg");
  if (saved) ::setenv("ZR_REGISTRY", keep.c_str(), 1);

  FakeRegistry fake;
  SetProcessRegistry(&fake);
  EXPECT_EQ(&ProcessRegistry(), &fake);
  // nullptr stops the process registry from being the fake.
  SetProcessRegistry(nullptr);
  EXPECT_NE(&ProcessRegistry(), &fake);
}

TEST(FakeRegistry, FailsOnDemandAndCountsWrites) {
  FakeRegistry fake;
  ASSERT_TRUE(fake.SetValue(kDialKey, "AutoDial", RegValue::Dword(1)));
  ASSERT_TRUE(fake.Update([](Registry& r) { return r.SetValue(kDialKey, "dial0", RegValue::String("a")); }));
  // One direct SetValue and one Update holding one SetValue count as 2 writes together.
  EXPECT_EQ(fake.writes, 2);
  fake.FailWith(MakeError(EACCES, "denied"));
  EXPECT_EQ(fake.GetValue(kDialKey, "AutoDial").error().code, EACCES);
  EXPECT_EQ(fake.SetValue(kDialKey, "AutoDial", RegValue::Dword(0)).error().code, EACCES);
  // While a failure is set, reads and writes fail with its code and KeyExists reports false.
  EXPECT_FALSE(fake.KeyExists(kDialKey));
  fake.ClearFailure();
  // After ClearFailure the value written before the failure is still there.
  EXPECT_EQ(fake.GetValue(kDialKey, "AutoDial")->dword, 1u);
}

}  // namespace
}  // namespace zr
