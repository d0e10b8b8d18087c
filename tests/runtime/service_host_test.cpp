/*
 * Tests ServiceHost, which turns the command line into one HostOperation and then runs the program
 * body. The body can run in the console or under systemd, with each status report passed to a
 * status sender, or the host can install, remove, start or end its unit through a ServiceManager.
 * TestHost plays a program body: Run reports running and blocks until Stop sets its flag, so every
 * path that runs the body needs something to call Stop. The fixture unsets NOTIFY_SOCKET and
 * INVOCATION_ID, whose presence selects service mode, and restores them afterwards. CaptureReports
 * replaces the sender with one that records each report and returns a chosen result.
 */
#include "runtime/ServiceHost.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/notify/fake_notifier.h"
#include "platform/registry/fake_registry.h"
#include "platform/svcmgr/ServiceManager.h"
#include "platform/svcmgr/fake_service_manager.h"
#include "tests/platform/svcmgr/fake_systemctl.h"

namespace zr {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const ServiceNames kTestNames{.serviceName = "ZR Test",
                              .displayName = "ZR Test 1.0",
                              .stopEvent = "ZR Test Stop",
                              .unitName = "zr-test",
                              .logsDirectory = "zr",
                              .configurationDirectory = "zr"};
// The key of the event-log source that Install registers and Remove deletes.
const std::string kSourceKey = std::string(kEventLogApplicationKey) + "\\ZR Test";

// argv as the programs get it.
class Args {
 public:
  // All strings are stored before any data() pointer is taken, since growing the vector could move
  // them. argv ends with nullptr as main's does, and argc leaves that entry out.
  Args(std::initializer_list<const char*> args) {
    for (const char* a : args) strings_.emplace_back(a);
    for (auto& s : strings_) argv_.push_back(s.data());
    argv_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(strings_.size()); }
  char** argv() { return argv_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> argv_;
};

// A program body like the real ones: Run reports running and waits for its
// stop signal; Stop reports stop pending, as the NAT's does, and signals.
class TestHost final : public ServiceHost {
 public:
  using ServiceHost::ServiceHost;

  // Stop may come before the wait or from onRun on this same thread; the predicate makes the wait
  // return at once in that case. The flag is never cleared, so a host runs its body only once.
  int Run(int argc, char** argv) override {
    runs++;
    runArgc = argc;
    ReportStatus(kServiceRunning, 3000, 0);
    if (onRun) onRun();
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return stopRequested_; });
    return 0;
  }
  void Stop() override {
    stops++;
    // The stop-pending report comes before the flag is set, so it is sent while Run is still
    // waiting.
    ReportStatus(kServiceStopPending, 5000, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
    cv_.notify_all();
  }
  // Records each entry as 'text|type|id' for comparison in the tests.
  void AddToMessageLog(const char* text, int eventType, int eventId) override {
    hook.push_back(std::string(text) + "|" + std::to_string(eventType) + "|" + std::to_string(eventId));
  }

  std::function<void()> onRun;
  // Atomic because Stop can arrive from a control thread.
  std::atomic<int> runs{0}, stops{0};
  int runArgc = 0;
  std::vector<std::string> hook;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopRequested_ = false;
};

// ---- command line --------------------------------------------------------

TEST(HostCommandLineTest, Table) {
  using Op = HostOperation;
  // Read from the rows: only hyphen-prefixed arguments count, and only by their second character,
  // which must be a lower-case letter from a to u. Later selections override earlier ones, but -d,
  // -f and -a win over -i regardless of order, and an exact --help always gives Help. '-l' and
  // '-p' take the rest of their argument or the next argument whole, even when that argument looks
  // like an option.
  struct Case {
    std::vector<const char*> args;  // after the program name
    Op operation;
    const char* account;  // nullptr: none given
    const char* password;
  } cases[] = {
      {{}, Op::StartDispatcher, nullptr, nullptr},
      {{"-i"}, Op::Install, nullptr, nullptr},
      {{"-i", "-u"}, Op::Remove, nullptr, nullptr},                 // the last selection wins
      {{"-u", "-s"}, Op::StartInstalled, nullptr, nullptr},
      {{"-d", "-i"}, Op::DebugConsole, nullptr, nullptr},           // at once: never installs
      {{"-i", "-d"}, Op::DebugConsole, nullptr, nullptr},
      {{"-f", "-d"}, Op::DebugFaceless, nullptr, nullptr},
      {{"-a", "-i"}, Op::FacelessNoDebug, nullptr, nullptr},
      {{"-e", "-i"}, Op::StopRunning, nullptr, nullptr},
      {{"-i", "-lzrnat"}, Op::Install, "zrnat", nullptr},            // joined to the letter
      {{"-i", "-l", "zrnat"}, Op::Install, "zrnat", nullptr},        // the next argument
      {{"-i", "-l"}, Op::Install, nullptr, nullptr},                 // last argument: nothing
      {{"-l", "-u"}, Op::StartDispatcher, "-u", nullptr},            // the value is taken whole
      {{"-i", "-psecret", "-l", "u"}, Op::Install, "u", "secret"},
      {{"-i", "-p", "s2"}, Op::Install, nullptr, "s2"},
      {{"-v"}, Op::StartDispatcher, nullptr, nullptr},               // outside a..u
      {{"-D"}, Op::StartDispatcher, nullptr, nullptr},               // upper case
      {{"i", "/i", "--i"}, Op::StartDispatcher, nullptr, nullptr},   // no hyphen / not a letter second
      {{"-", ""}, Op::StartDispatcher, nullptr, nullptr},
      {{"-install"}, Op::Install, nullptr, nullptr},                 // only the second character counts
      {{"-x", "-z", "-h"}, Op::StartDispatcher, nullptr, nullptr},   // other letters ignored
      {{"-h", "-s"}, Op::StartInstalled, nullptr, nullptr},
      {{"--help"}, Op::Help, nullptr, nullptr},
      {{"-d", "--help"}, Op::Help, nullptr, nullptr},                 // asking for help runs nothing
      {{"-i", "-l", "--help"}, Op::Help, nullptr, nullptr},
      {{"--helpme", "--HELP", "-help"}, Op::StartDispatcher, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // The program name comes first; argv here has no terminating nullptr, since the parser is
    // given argc.
    std::vector<std::string> storage{"ZRTest"};
    for (const char* a : c.args) storage.emplace_back(a);
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    std::string label;
    for (const char* a : c.args) label += std::string(a) + " ";
    // False means not under the service manager; with true, -e selects EndService instead of
    // StopRunning.
    HostCommandLine line = ParseHostCommandLine(static_cast<int>(argv.size()), argv.data(), false);
    EXPECT_EQ(line.operation, c.operation) << label;
    EXPECT_EQ(line.hasAccount, c.account != nullptr) << label;
    if (c.account) {
      EXPECT_EQ(line.account, c.account) << label;
    }
    EXPECT_EQ(line.hasPassword, c.password != nullptr) << label;
    if (c.password) {
      EXPECT_EQ(line.password, c.password) << label;
    }
  }
}

TEST(HostCommandLineTest, EndUnderTheServiceManagerSelectsEndService) {
  Args args{"ZRTest", "-e"};
  EXPECT_EQ(ParseHostCommandLine(args.argc(), args.argv(), true).operation, HostOperation::EndService);
}

// ---- modes ---------------------------------------------------------------

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"NOTIFY_SOCKET", "INVOCATION_ID"}) {
      const char* v = getenv(name);
      // The previous value is saved before unsetting so TearDown can restore it exactly, including
      // its absence.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  // Records every report with the record as it was sent.
  void CaptureReports(TestHost& host, int result = 1) {
    // The lock is needed because reports can come from several threads at once, as in the
    // check-point test.
    host.SetStatusSender([this, result](const ServiceStatusRecord& s, const std::string& text) {
      std::lock_guard<std::mutex> lock(reportsMutex);
      reports.push_back(s);
      texts.push_back(text);
      return result;
    });
  }

  FakeServiceManager manager;
  FakeRegistry registry;
  std::mutex reportsMutex;
  std::vector<ServiceStatusRecord> reports;
  std::vector<std::string> texts;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(HostTest, InstancePointerLivesWithTheHost) {
  // The constructor registers the host as the instance and the destructor clears it.
  EXPECT_EQ(ServiceHost::Instance(), nullptr);
  {
    TestHost host(kTestNames, &manager, &registry);
    EXPECT_EQ(ServiceHost::Instance(), &host);
  }
  EXPECT_EQ(ServiceHost::Instance(), nullptr);
  ServiceNames unnamed{"ZR Bare", nullptr, "ZR Bare Stop", "zr-bare"};
  TestHost bare(unnamed, &manager, &registry);
  // With no display name, the service name is used.
  EXPECT_STREQ(bare.DisplayName(), "ZR Bare");
}

TEST_F(HostTest, EndOptionStopsThroughTheProgramAndExits101) {
  TestHost host(kTestNames, &manager, &registry);
  CaptureReports(host);
  Args args{"ZRTest", "-e"};
  // Outside service mode, -e calls the program's own Stop and returns kExitStopRequested without
  // running the body.
  EXPECT_EQ(host.ParseCommandLine(args.argc(), args.argv()), kExitStopRequested);
  EXPECT_EQ(host.stops, 1);
  EXPECT_EQ(host.runs, 0);
  // The program's stop-pending report has nobody to go to in this process.
  EXPECT_TRUE(reports.empty());
  // The failed report reaches AddToMessageLog as error type 1 with id -1.
  EXPECT_THAT(host.hook, ElementsAre("SetServiceStatus() failed|1|-1"));
}

TEST_F(HostTest, ConsoleModeRunsTheBodyWithoutReports) {
  TestHost host(kTestNames, &manager, &registry);
  CaptureReports(host);
  host.onRun = [&host] { host.Stop(); };
  Args args{"ZRTest", "-d", "-i"};
  ::testing::internal::CaptureStdout();
  int result = host.ParseCommandLine(args.argc(), args.argv());
  std::string out = ::testing::internal::GetCapturedStdout();
  // The console run returns 1 after the body ends, and the body sees the full argc of 3.
  EXPECT_EQ(result, 1);
  EXPECT_EQ(out, "Debugging ZR Test 1.0.\n");
  EXPECT_TRUE(host.Debug());
  EXPECT_EQ(host.runs, 1);
  EXPECT_EQ(host.runArgc, 3);
  EXPECT_TRUE(reports.empty());
  // In debug mode ReportStatus succeeds without calling the sender.
  EXPECT_TRUE(host.hook.empty()) << "debug mode reports succeed without sending";
  EXPECT_TRUE(manager.calls.empty()) << "-d after -i must never install";
}

TEST_F(HostTest, ConsoleHandlerStopsOnCtrlCAndBreakOnly) {
  TestHost host(kTestNames, &manager, &registry);
  ::testing::internal::CaptureStdout();
  // Codes 0 and 1 print the stopping line and call Stop; code 2 returns false and leaves the
  // program running.
  EXPECT_TRUE(host.ConsoleCtrlHandler(0));
  EXPECT_TRUE(host.ConsoleCtrlHandler(1));  // a second request simply stops again
  EXPECT_FALSE(host.ConsoleCtrlHandler(2));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Stopping ZR Test 1.0.\nStopping ZR Test 1.0.\n");
  EXPECT_EQ(host.stops, 2);
}

TEST_F(HostTest, WithoutSystemdTheDispatcherFailsWithExitZero) {
  TestHost host(kTestNames, &manager, &registry);
  CaptureReports(host);
  Args args{"ZRTest"};
  ::testing::internal::CaptureStderr();
  // Without either environment variable the dispatcher cannot start. It prints one line that
  // points to -d, logs the failure and returns 0.
  EXPECT_EQ(host.ParseCommandLine(args.argc(), args.argv()), 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("-d"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(host.runs, 0);
  ASSERT_EQ(host.hook.size(), 1u);
  EXPECT_THAT(host.hook[0], ::testing::EndsWith("|1|-1"));
  EXPECT_TRUE(reports.empty());
}

TEST_F(HostTest, ServiceReportsStartRunningStopPendingStopped) {
  setenv("INVOCATION_ID", "0123456789abcdef", 1);
  TestHost host(kTestNames, &manager, &registry);
  CaptureReports(host);
  // systemd's stop control arrives on another thread while the body runs.
  std::thread control;
  host.onRun = [&] {
    EXPECT_TRUE(host.RunningUnderScm());
    control = std::thread([&] { host.ServiceCtrlHandler(kControlStop); });
  };
  Args args{"ZRTest"};
  EXPECT_EQ(host.ParseCommandLine(args.argc(), args.argv()), 0);
  control.join();

  // Pending states get rising check points (1, then 2) and settled states get 0. No controls are
  // accepted until the body runs, and the hint of the last report carries into the stopped one.
  struct Expected {
    uint32_t state, checkPoint, waitHint, controls;
    const char* text;
  } expected[] = {
      {kServiceStartPending, 1, 3000, 0, "STATUS=Starting"},
      {kServiceRunning, 0, 3000, 1, "READY=1\nSTATUS=Running"},
      {kServiceStopPending, 2, 5000, 1, "STOPPING=1\nSTATUS=Stopping"},
      {kServiceStopped, 0, 3000, 1, "STATUS=Stopped"},
  };
  ASSERT_EQ(reports.size(), std::size(expected));
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].currentState, expected[i].state) << i;
    EXPECT_EQ(reports[i].checkPoint, expected[i].checkPoint) << i;
    EXPECT_EQ(reports[i].waitHint, expected[i].waitHint) << i;
    EXPECT_EQ(reports[i].controlsAccepted, expected[i].controls) << i;
    EXPECT_EQ(reports[i].serviceType, 0x10u) << i;
    EXPECT_EQ(texts[i], expected[i].text) << i;
  }
  EXPECT_EQ(host.stops, 1);
  EXPECT_TRUE(host.hook.empty());
}

TEST_F(HostTest, ServiceErrorAndInterrogate) {
  // The path need not exist: reports go to the captured sender, and only the variable's presence
  // selects service mode.
  setenv("NOTIFY_SOCKET", "/nonexistent/notify", 1);
  TestHost host(kTestNames, &manager, &registry);
  CaptureReports(host);
  host.onRun = [&] {
    host.ReportStatus(kServiceStopPending, 3000, 42);
    host.ServiceCtrlHandler(kControlInterrogate);
    host.ServiceCtrlHandler(99);  // unknown controls do nothing
    host.Stop();
  };
  host.StartDispatcher();
  ASSERT_GE(reports.size(), 4u);
  // Reports 0 and 1 are start pending and running, so index 2 is the body's report. A non-zero
  // specific code is sent together with win32ExitCode 1066 and appended to the status text.
  EXPECT_EQ(reports[2].win32ExitCode, 1066u);
  EXPECT_EQ(reports[2].serviceSpecificExitCode, 42u);
  EXPECT_EQ(texts[2], "STOPPING=1\nSTATUS=Stopping (error 42)");
  EXPECT_EQ(reports[3].currentState, kServiceStopPending);  // interrogate repeats the state
  EXPECT_EQ(reports[3].checkPoint, 3u);
  // The interrogate repeat takes the next check point but carries no exit code.
  EXPECT_EQ(reports[3].win32ExitCode, 0u);
}

TEST_F(HostTest, FailedStartReportNeverRunsTheBody) {
  setenv("INVOCATION_ID", "x", 1);
  TestHost host(kTestNames, &manager, &registry);
  // A sender returning -1 makes the start-pending report fail.
  CaptureReports(host, -1);
  host.StartDispatcher();
  EXPECT_EQ(host.runs, 0);
  ASSERT_EQ(reports.size(), 2u);  // start pending, then stopped
  EXPECT_EQ(reports[1].currentState, kServiceStopped);
  // Both failed reports are logged, the start-pending one and the stopped one.
  EXPECT_THAT(host.hook, ElementsAre("SetServiceStatus() failed|1|-1", "SetServiceStatus() failed|1|-1"));
}

// Four threads each send 200 pending reports. 802 distinct non-zero check points means none was
// handed out twice. Increasing order means each one was sent before a later one was taken, since
// the sender sees them in the order they leave the host.
TEST_F(HostTest, ConcurrentReportsGetDistinctCheckPoints) {
  setenv("INVOCATION_ID", "x", 1);
  TestHost host(kTestNames, &manager, &registry);
  CaptureReports(host);
  constexpr int kThreads = 4, kEach = 200;
  host.onRun = [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) host.ReportStatus(kServiceStopPending, 5000, 0);
      });
    for (auto& t : threads) t.join();
    host.Stop();
  };
  host.StartDispatcher();
  std::set<uint32_t> points;
  uint32_t last = 0;
  bool ordered = true;
  for (const auto& r : reports) {
    if (r.checkPoint == 0) continue;
    points.insert(r.checkPoint);
    ordered = ordered && r.checkPoint > last;
    last = r.checkPoint;
  }
  // start pending, the threads' reports and the one of Stop.
  EXPECT_EQ(points.size(), static_cast<size_t>(kThreads * kEach + 2));
  EXPECT_TRUE(ordered) << "reports left the host out of check-point order";
}

// ---- install, remove, start, end -----------------------------------------

TEST_F(HostTest, InstallWritesTheUnitAndRegistersTheSourceOnce) {
  // A Sources list exists beforehand, so Install appends the service name to it.
  ASSERT_TRUE(registry.SetValue(kEventLogApplicationKey, "Sources", RegValue::Multi({"Application", "Other"})).ok());
  TestHost host(kTestNames, &manager, &registry);
  Args args{"ZRTest", "-i", "-l", "zrtest"};
  EXPECT_EQ(host.ParseCommandLine(args.argc(), args.argv()), 1);
  EXPECT_EQ(host.Message(), "ZR Test 1.0 installed.\n");
  ASSERT_EQ(manager.units.count("zr-test"), 1u);
  const UnitSpec& spec = manager.units["zr-test"];
  EXPECT_EQ(spec.description, "ZR Test 1.0");
  EXPECT_EQ(spec.user, "zrtest");
  EXPECT_EQ(spec.logsDirectory, "zr");
  EXPECT_EQ(spec.configurationDirectory, "zr");
  EXPECT_FALSE(spec.killMainProcessOnly);
  // readlink does not terminate its result; the zeroed buffer and the size less one keep the path
  // terminated.
  char self[1024] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(spec.execPath, self);
  EXPECT_EQ(*registry.GetValue(kSourceKey, "EventMessageFile"), RegValue::Expand(self));
  EXPECT_EQ(*registry.GetValue(kSourceKey, "TypesSupported"), RegValue::Dword(7));
  // Each install logs one information entry with type 4 and id -1.
  EXPECT_THAT(host.hook, ElementsAre("Service installed|4|-1"));

  // Again: "already intalled!" [sic], still a success, the source not added twice.
  TestHost again(kTestNames, &manager, &registry);
  Args argsAgain{"ZRTest", "-i"};
  // A second install reports that it is already installed, still returns 1 and logs again, but
  // does not append the name a second time.
  EXPECT_EQ(again.ParseCommandLine(argsAgain.argc(), argsAgain.argv()), 1);
  EXPECT_EQ(again.Message(), "ZR Test 1.0 already intalled!\n");
  EXPECT_EQ(registry.GetValue(kEventLogApplicationKey, "Sources")->multi,
            (std::vector<std::string>{"Application", "Other", "ZR Test"}));
  EXPECT_THAT(again.hook, ElementsAre("Service installed|4|-1"));
}

TEST_F(HostTest, WithoutASourceListNothingIsAdded) {
  TestHost host(kTestNames, &manager, &registry);
  EXPECT_EQ(host.Install(), 1);
  // The source key is written even though there is no Sources list to add the name to.
  EXPECT_TRUE(registry.KeyExists(kSourceKey));
  EXPECT_FALSE(registry.GetValue(kEventLogApplicationKey, "Sources").ok());
}

TEST_F(HostTest, PasswordIsNeverStored) {
  TestHost host(kTestNames, &manager, &registry);
  // The password is given joined to '-p'.
  Args args{"ZRTest", "-i", "-lzrtest", "-pHunter2secret"};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(host.ParseCommandLine(args.argc(), args.argv()), 1);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The note mentions the option but never echoes the password text.
  EXPECT_THAT(err, HasSubstr("-p is ignored"));
  EXPECT_EQ(err.find("Hunter2secret"), std::string::npos);
  ASSERT_EQ(manager.units["zr-test"].user, "zrtest");
  EXPECT_EQ(UnitFileText(manager.units["zr-test"]).value().find("Hunter2secret"), std::string::npos);
  EXPECT_EQ(host.Message().find("Hunter2secret"), std::string::npos);
}

TEST_F(HostTest, InstallFailures) {
  {
    TestHost host(kTestNames, &manager, &registry);
    manager.openError = Error{ENOENT, "unit directory /etc/systemd/system: No such file or directory"};
    EXPECT_EQ(host.Install(), 0);
    EXPECT_EQ(host.Message(), "OpenSCManager failed - 2 : unit directory /etc/systemd/system: No such file or directory\n");
  }
  {
    TestHost host(kTestNames, &manager, &registry);
    manager.installError = Error{1, "systemctl enable zr-test.service exited with 1"};
    EXPECT_EQ(host.Install(), 0);
    EXPECT_EQ(host.Message(), "CreateService failed - 1 : systemctl enable zr-test.service exited with 1\n");
    EXPECT_TRUE(host.hook.empty());
    // The source is registered only after the unit installs, so a failed install leaves none.
    EXPECT_FALSE(registry.KeyExists(kSourceKey));
  }
  {
    // A Windows-style account cannot become User=.
    TestHost host(kTestNames, &manager, &registry);
    Args args{"ZRTest", "-i", "-l", ".\\Administrator"};
    EXPECT_EQ(host.ParseCommandLine(args.argc(), args.argv()), 0);
    // The account check fails before any unit is written, and ParseCommandLine returns 0.
    EXPECT_THAT(host.Message(), StartsWith("CreateService failed - 22 : account"));
    EXPECT_TRUE(manager.units.empty());
  }
}

TEST_F(HostTest, DialerShowsItsOutcomesAsNotices) {
  ServiceNames names = kTestNames;
  // With showOutcome set, each outcome also goes to the notifier with the service name as caption.
  // Success shows an information icon, already installed a warning and failure a stop icon.
  names.showOutcome = true;
  FakeNotifier notifier;
  TestHost host(names, &manager, &registry);
  host.SetNotifier(&notifier);
  host.SetPollWait([](uint32_t) {});
  EXPECT_EQ(host.Install(), 1);
  EXPECT_EQ(host.Install(), 1);
  manager.installError = Error{5, "denied"};
  manager.units.clear();
  // The units are cleared so this install is attempted again and fails.
  EXPECT_EQ(host.Install(), 0);
  manager.units["zr-test"] = {};
  EXPECT_EQ(host.Remove(), 1);
  ASSERT_EQ(notifier.notices.size(), 4u);
  struct {
    const char* text;
    unsigned icon;
  } expected[] = {
      {"ZR Test 1.0 installed.\n", kIconInformation},
      {"ZR Test 1.0 already intalled!\n", kIconWarning},
      {"CreateService failed - 5 : denied\n", kIconStop},
      {"ZR Test 1.0 removed.\n", kIconInformation},
  };
  for (size_t i = 0; i < notifier.notices.size(); ++i) {
    EXPECT_EQ(notifier.notices[i].caption, "ZR Test");
    EXPECT_EQ(notifier.notices[i].text, expected[i].text);
    EXPECT_EQ(notifier.notices[i].icon, expected[i].icon);
  }
}

TEST_F(HostTest, RemoveStopsWaitsDeletesAndDeregisters) {
  ASSERT_TRUE(registry.SetValue(kEventLogApplicationKey, "Sources", RegValue::Multi({"Application"})).ok());
  FakeNotifier notifier;
  TestHost host(kTestNames, &manager, &registry);
  host.SetNotifier(&notifier);
  std::vector<uint32_t> waits;
  host.SetPollWait([&](uint32_t ms) { waits.push_back(ms); });
  ASSERT_EQ(host.Install(), 1);
  manager.calls.clear();
  // Two deactivating replies come before inactive, so Remove queries three times and waits 1000 ms
  // before each query.
  manager.queryScript = {UnitState::Deactivating, UnitState::Deactivating, UnitState::Inactive};
  Args args{"ZRTest", "-u"};
  EXPECT_EQ(host.ParseCommandLine(args.argc(), args.argv()), 1);
  EXPECT_EQ(host.Message(), "ZR Test 1.0 removed.\n");
  EXPECT_THAT(manager.calls, ElementsAre("Open", "OpenUnit zr-test", "StopUnit zr-test", "QueryState zr-test",
                                         "QueryState zr-test", "QueryState zr-test", "RemoveUnit zr-test"));
  EXPECT_THAT(waits, ElementsAre(1000, 1000, 1000));
  // Deregistration follows a successful removal and leaves the other sources in the list.
  EXPECT_FALSE(registry.KeyExists(kSourceKey));
  EXPECT_EQ(registry.GetValue(kEventLogApplicationKey, "Sources")->multi, std::vector<std::string>{"Application"});
  EXPECT_TRUE(notifier.notices.empty()) << "the NAT, firewall and DHCP keep outcomes to themselves";

  // Not installed any more.
  EXPECT_EQ(host.Remove(), 0);
  // A unit that is gone fails at opening, with code 2.
  EXPECT_THAT(host.Message(), StartsWith("OpenService failed - 2 : "));
}

TEST_F(HostTest, RemoveFailureKeepsTheSource) {
  TestHost host(kTestNames, &manager, &registry);
  host.SetPollWait([](uint32_t) {});
  ASSERT_EQ(host.Install(), 1);
  manager.stopError = Error{1, "not loaded"};  // a stop that is refused is not waited for
  manager.removeError = Error{1, "systemctl disable zr-test.service exited with 1"};
  manager.calls.clear();
  // A refused stop skips the polling, and a failed removal keeps the event source.
  EXPECT_EQ(host.Remove(), 0);
  EXPECT_EQ(host.Message(), "DeleteService failed - 1 : systemctl disable zr-test.service exited with 1\n");
  EXPECT_THAT(manager.calls, ElementsAre("Open", "OpenUnit zr-test", "StopUnit zr-test", "RemoveUnit zr-test"));
  EXPECT_TRUE(registry.KeyExists(kSourceKey));
}

TEST_F(HostTest, StartAndEndFollowTheStatesTheyPoll) {
  manager.units["zr-test"] = {};
  // StartInstalled polls until Active or Reloading, giving 1, or until Failed, giving 0.
  // EndService polls until Inactive or Failed, giving 1. A failed query ends polling with 0. Any
  // other settled reply ends polling at once, as Active does for EndService.
  struct Case {
    const char* what;
    bool start;  // StartInstalled, else EndService
    std::vector<std::optional<UnitState>> states;  // nullopt: the query fails
    int result;
    size_t queries;
  } cases[] = {
      {"started", true, {UnitState::Activating, UnitState::Active}, 1, 2},
      {"failed while starting", true, {UnitState::Activating, UnitState::Failed}, 0, 2},
      {"query fails", true, {std::nullopt}, 0, 1},
      {"reloading counts as running", true, {UnitState::Reloading}, 1, 1},
      {"stopped", false, {UnitState::Deactivating, UnitState::Inactive}, 1, 2},
      {"failed counts as stopped", false, {UnitState::Failed}, 1, 1},
      {"still active", false, {UnitState::Active}, 0, 1},
  };
  for (const auto& c : cases) {
    TestHost host(kTestNames, &manager, &registry);
    host.SetPollWait([](uint32_t) {});
    manager.queryScript.clear();
    for (const auto& s : c.states) {
      if (s) manager.queryScript.push_back(*s);
      else manager.queryScript.push_back(Error{EIO, "gone"});
    }
    manager.calls.clear();
    EXPECT_EQ(c.start ? host.StartInstalled() : host.EndService(), c.result) << c.what;
    EXPECT_EQ(std::count_if(manager.calls.begin(), manager.calls.end(),
                            [](const std::string& s) { return s.rfind("QueryState", 0) == 0; }),
              static_cast<long>(c.queries))
        << c.what;
    // An emptied script shows polling stopped exactly at the deciding reply.
    EXPECT_TRUE(manager.queryScript.empty()) << c.what;
  }
}

TEST_F(HostTest, PollingEndsAtItsBound) {
  manager.units["zr-test"] = {};
  TestHost host(kTestNames, &manager, &registry);
  int waits = 0;
  host.SetPollWait([&](uint32_t) { waits++; });
  // The script never settles, so the limit ends polling: one wait per allowed poll, then 0.
  for (int i = 0; i < ServiceHost::kStatusPollLimit + 10; ++i) manager.queryScript.push_back(UnitState::Activating);
  EXPECT_EQ(host.StartInstalled(), 0);
  EXPECT_EQ(waits, ServiceHost::kStatusPollLimit);
}

TEST_F(HostTest, StartAndEndShowTheirFailures) {
  // Failures of start and end are shown even without showOutcome.
  FakeNotifier notifier;
  TestHost host(kTestNames, &manager, &registry);
  host.SetNotifier(&notifier);
  host.SetPollWait([](uint32_t) {});
  EXPECT_EQ(host.StartInstalled(), 0);  // not installed
  EXPECT_EQ(host.EndService(), 0);
  manager.units["zr-test"] = {};
  manager.startError = Error{1, "Job for zr-test.service failed."};
  EXPECT_EQ(host.StartInstalled(), 0);
  manager.openError = Error{2, "command \"systemctl\" not found"};
  EXPECT_EQ(host.EndService(), 0);
  manager.stopError = Error{1, "refused"};
  // Notices 0 and 1 come from the two calls made before the unit exists, and notice 2 from the
  // start error.
  EXPECT_EQ(host.EndService(), 0);  // a refused stop is the result, not a notice
  ASSERT_EQ(notifier.notices.size(), 4u);
  EXPECT_THAT(notifier.notices[0].text, StartsWith("OpenService failed - 2 : "));
  EXPECT_THAT(notifier.notices[1].text, StartsWith("OpenService failed - 2 : "));
  EXPECT_EQ(notifier.notices[2].text, "\nZR Test 1.0 failed to start: 1 : Job for zr-test.service failed.\n");
  EXPECT_EQ(notifier.notices[3].text, "OpenSCManager failed - 2 : command \"systemctl\" not found\n");
  for (const auto& n : notifier.notices) EXPECT_EQ(n.icon, kIconStop);
}

// The whole round through systemctl itself (a stand-in script) and a unit
// directory of its own.
TEST_F(HostTest, RoundTripThroughSystemctl) {
  // A temporary unit directory and a script in place of systemctl; SystemdServiceManager runs the
  // same commands it would on a real system.
  testing::FakeSystemctl fake;
  SystemdServiceManager systemd(fake.UnitDir(), fake.Script());
  ASSERT_TRUE(registry.SetValue(kEventLogApplicationKey, "Sources", RegValue::Multi({"Application"})).ok());
  TestHost host(kTestNames, &systemd, &registry);
  std::vector<uint32_t> waits;
  host.SetPollWait([&](uint32_t ms) { waits.push_back(ms); });

  ASSERT_EQ(host.Install(), 1);
  EXPECT_EQ(host.Message(), "ZR Test 1.0 installed.\n");
  EXPECT_THAT(fake.UnitFile("zr-test"), HasSubstr("Type=notify\n"));
  EXPECT_EQ(host.Install(), 1);
  EXPECT_EQ(host.Message(), "ZR Test 1.0 already intalled!\n");
  EXPECT_EQ(registry.GetValue(kEventLogApplicationKey, "Sources")->multi,
            (std::vector<std::string>{"Application", "ZR Test"}));

  fake.QueueStates({"activating", "active"});
  EXPECT_EQ(host.StartInstalled(), 1);
  fake.QueueStates({"deactivating", "inactive"});
  EXPECT_EQ(host.EndService(), 1);
  fake.QueueStates({"inactive"});
  EXPECT_EQ(host.Remove(), 1);
  EXPECT_EQ(host.Message(), "ZR Test 1.0 removed.\n");
  EXPECT_FALSE(fake.HasUnit("zr-test"));
  EXPECT_EQ(registry.GetValue(kEventLogApplicationKey, "Sources")->multi, std::vector<std::string>{"Application"});

  EXPECT_THAT(fake.Calls(),
              ElementsAre("daemon-reload", "enable zr-test.service",       // -i
                          "start zr-test.service", "is-active zr-test.service",
                          "is-active zr-test.service",                     // -s
                          "stop zr-test.service", "is-active zr-test.service",
                          "is-active zr-test.service",                     // -e under systemd
                          "stop zr-test.service", "is-active zr-test.service",
                          "disable zr-test.service", "daemon-reload"));    // -u
  // One 1000 ms wait precedes each of the five is-active queries: two for start, two for end and
  // one for remove.
  EXPECT_THAT(waits, ElementsAre(1000, 1000, 1000, 1000, 1000));
}

}  // namespace
}  // namespace zr
