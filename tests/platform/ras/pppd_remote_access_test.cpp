/*
 * Tests the dialer that drives pppd: how it builds the arguments, how it quotes the user option
 * and which entry names and exit codes it accepts, and, end to end, Dial, HangUp, ConnectStatus
 * and EnumConnections against a scripted program run in pppd's place. The fixture makes peers, run
 * and script directories under /tmp, points both the environment and PppdSettings at them, and
 * builds the dialer lazily so a test can change the settings first. Scenario files steer the
 * scripted program and its .calls files record what it received. Connection state comes from link
 * files named ppp-<entry>.pid holding a pid and an interface, from whether that pid is a live
 * process named pppd, and from the fake netlink's interfaces.
 */
#include "platform/ras/PppdRemoteAccess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/clock/fake_clock.h"
#include "platform/netlink/fake_netlink.h"
#include "platform/process/ChildProcess.h"

namespace zr {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ZR_SOURCE_DIR is fixed at build time, so the scripted program is run from the source tree.
const std::string kStandIn = std::string(ZR_SOURCE_DIR) + "/tests/dialer/standin/pppd";

// With credentials, the options come through /proc/self/fd/3 and the password through the
// passwordfd plugin on descriptor 4, so neither appears in the command line that any process
// listing shows.
TEST(PppdArguments, DialRunsCallLinknameUpdetachAndPassesCredentialsOnDescriptors) {
  EXPECT_THAT(PppdDialArguments("/usr/sbin/pppd", "isp1", false),
              ElementsAre("/usr/sbin/pppd", "call", "isp1", "linkname", "isp1", "updetach"));
  EXPECT_THAT(PppdDialArguments("/usr/sbin/pppd", "isp1", true),
              ElementsAre("/usr/sbin/pppd", "call", "isp1", "linkname", "isp1", "updetach", "file",
                          "/proc/self/fd/3", "plugin", "passwordfd.so", "passwordfd", "4"));
  EXPECT_EQ(kPppdOptionsFd, 3);
  EXPECT_EQ(kPppdPasswordFd, 4);
}

// In the accepted cases the name stands in double quotes with a backslash before each space,
// quote, backslash, '@', '.', '#' and '\''; control bytes and an empty name are refused outright.
TEST(PppdArguments, UserOptionQuotesWhatPppdCouldReadAsSyntax) {
  struct Case {
    std::string user;
    std::string option;  // "" = refused
  } cases[] = {
      {"alice", "user \"alice\"\n"},
      {"alice@isp.example", "user \"alice\\@isp\\.example\"\n"},
      {"a b\"c\\d#e'f", "user \"a\\ b\\\"c\\\\d\\#e\\'f\"\n"},
      {"caf\xc3\xa9", "user \"caf\xc3\xa9\"\n"},  // non-ASCII bytes stand as they are
      {"", ""},
      {"alice\nplugin evil.so", ""},  // a line break would start an option of its own
      {"tab\there", ""},
      {std::string("del\x7f"), ""},
  };
  for (const Case& c : cases) {
    auto option = PppdUserOption(c.user);
    // An empty expected option marks a user name that must be refused.
    if (c.option.empty()) {
      EXPECT_FALSE(option) << c.user;
    } else {
      ASSERT_TRUE(option) << c.user;
      EXPECT_EQ(*option, c.option);
    }
  }
}

TEST(PppdArguments, EntryNamesThatCouldChangeAPathOrTheArgumentsAreRefused) {
  // Accepted: letters, digits, '_', and dots inside a name. Refused: an empty name, "." and "..",
  // '/', a leading '-' that pppd would read as an option, a leading dot, whitespace, backslash and
  // non-ASCII bytes.
  for (const char* good : {"isp1", "ISP_2.dsl", "a", "nodetach", "a..b"}) EXPECT_TRUE(ValidEntryName(good)) << good;
  for (const char* bad : {"", ".", "..", "../etc/passwd", "a/b", "-d", "--help", ".hidden", "a b", "a\nb", "a\\b",
                          "isp\xc3\xa9"}) {
    EXPECT_FALSE(ValidEntryName(bad)) << bad;
  }
  // The length limit is 64 characters: 64 passes and 65 fails.
  EXPECT_TRUE(ValidEntryName(std::string(64, 'x')));
  EXPECT_FALSE(ValidEntryName(std::string(65, 'x')));
}

TEST(PppdArguments, ErrorTextsCoverPppdsExitStatusAndTheDialersOwnCodes) {
  // Both pppd's exit statuses and the dialer's own kRasError codes, as well as a death by SIGKILL
  // reported as 128 plus the signal, have a text.
  for (uint32_t code : {1u, 2u, 5u, 10u, 16u, 19u, kRasErrorBadParameter, kRasErrorNoEntry, kRasErrorAbandoned,
                        kRasErrorTimeout, kRasErrorCannotStart, 128u + SIGKILL}) {
    EXPECT_NE(PppdErrorString(code), "") << code;
  }
  // 0 means success and has no text; 21 has no text of its own and gets the generic sentence with
  // its number; 4000 is neither a pppd status nor a known code and gives "".
  EXPECT_EQ(PppdErrorString(0), "");
  EXPECT_EQ(PppdErrorString(21), "pppd ended with exit status 21");
  EXPECT_EQ(PppdErrorString(4000), "");
}

// A peers directory, a run directory and the stand-in's directory in /tmp.
class PppdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr_pppd_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    for (const char* sub : {"peers", "run", "standin"}) fs::create_directory(dir + "/" + sub);
    // The scripted program finds its directories through these variables, while the dialer gets
    // the same directories through settings below.
    setenv("ZR_STANDIN_DIR", (dir + "/standin").c_str(), 1);
    setenv("ZR_PPP_PEERS", (dir + "/peers").c_str(), 1);
    setenv("ZR_PPP_RUN_DIR", (dir + "/run").c_str(), 1);
    settings.program = kStandIn;
    settings.peersDir = dir + "/peers";
    settings.runDir = dir + "/run";
    // A 5 ms poll keeps the dialer's waiting loops short in tests.
    settings.pollMs = 5;
  }
  void TearDown() override {
    // The dialer goes first, then the helper processes (destroying each ends and reaps it), and
    // the directory only after both.
    ras.reset();
    for (auto& c : helpers) c.reset();
    fs::remove_all(dir);
  }

  void Write(const std::string& path, const std::string& text) { std::ofstream(dir + "/" + path) << text; }
  std::string Read(const std::string& path) {
    std::ifstream in(dir + "/" + path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  PppdRemoteAccess& Ras() {
    // Built on first use, so a test that changes settings and resets ras gets a dialer with the
    // new settings.
    if (!ras) ras = std::make_unique<PppdRemoteAccess>(settings, netlink, clock);
    return *ras;
  }
  // A process the system names "pppd": what a link file of a live pppd
  // points at.
  pid_t StartFakePppd() {
    // Each helper gets its own bin<N> directory because the link must be named exactly pppd;
    // executing through that link gives the process the name pppd while it runs sleep 60.
    fs::create_directory(dir + "/bin" + std::to_string(helpers.size()));
    std::string path = dir + "/bin" + std::to_string(helpers.size()) + "/pppd";
    fs::create_symlink("/bin/sleep", path);
    auto child = ChildProcess::Start({{path, "60"}, {}, true});
    EXPECT_TRUE(child);
    pid_t pid = (*child)->Pid();
    helpers.push_back(std::move(*child));
    return pid;
  }
  // Waits (bounded) until the attempt has gone.
  bool GoneWithin(const RasHandle& h, int ms) {
    // Checks every 10 ms, ms/10 times: a limit of 2000 gives 200 checks before giving up.
    for (int i = 0; i < ms / 10; ++i) {
      auto s = Ras().ConnectStatus(h);
      // Only kRasConnectionGone counts as gone; any other error keeps waiting.
      if (!s && s.error().code == kRasConnectionGone) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  RasAbandonWait RealWait() {
    // Sleeps for whatever the dialer asks and never asks it to give up, so Dial returns only when
    // pppd ends or the dial limit runs out.
    return [](int ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return false;
    };
  }

  std::string dir;
  PppdSettings settings;
  FakeNetlink netlink;
  SystemClock clock;
  std::unique_ptr<PppdRemoteAccess> ras;
  std::vector<std::unique_ptr<ChildProcess>> helpers;
};

TEST_F(PppdTest, CredentialsReachPppdOnDescriptorsOnly) {
  Write("peers/isp1", "# a peer file\nnoauth\n");
  // The peer refuses the credentials only after having checked them: the
  // stand-in records what it got, then fails as pppd does (19).
  Write("standin/isp1.scenario", "outcome fail\nexit 19\nuser al ice\"\\\npassword s3cr3t pass\n");
  // The user holds a space, a quote and a backslash, all of which must survive quoting into the
  // options.
  RasDialParams p{"isp1", true, "al ice\"\\", "s3cr3t pass"};
  RasDialOutcome out = Ras().Dial(p, RealWait());
  // pppd's exit status becomes the outcome code unchanged, and the handle still names the entry
  // with a nonzero id.
  EXPECT_EQ(out.code, 19u);
  EXPECT_EQ(out.handle.entry, "isp1");
  EXPECT_NE(out.handle.id, 0);

  std::string calls = Read("standin/isp1.calls");
  // The .calls file is JSON, so the user's quote and backslash show up escaped once more here.
  EXPECT_THAT(calls, HasSubstr("\"user\": \"al ice\\\"\\\\\""));
  EXPECT_THAT(calls, HasSubstr("\"password_from\": \"passwordfd\""));
  EXPECT_THAT(calls, HasSubstr("\"password_ok\": true"));
  EXPECT_THAT(calls, HasSubstr("\"user_ok\": true"));
  EXPECT_THAT(calls, HasSubstr("\"mode\": \"updetach\""));
  // The password may be checked but must never be written anywhere the scripted program records.
  EXPECT_THAT(calls, Not(HasSubstr("s3cr3t")));
  // The attempt has ended by itself: releasing it finds it gone, and it
  // left no link file.
  EXPECT_TRUE(Ras().HangUp(out.handle, false));
  EXPECT_TRUE(GoneWithin(out.handle, 2000));
  EXPECT_FALSE(fs::exists(dir + "/run/ppp-isp1.pid"));
}

TEST_F(PppdTest, WithoutCredentialsPppdUsesThePeerFilesOwn) {
  Write("peers/isp3", "user \"saved\"\npassword \"savedpw\"\n");
  Write("standin/isp3.scenario", "outcome fail\nexit 10\nuser saved\npassword savedpw\n");
  auto saved = Ras().EntryDialParams("isp3");
  ASSERT_TRUE(saved) << saved.error().text;
  // Parameters read from a peer file carry no credentials, so Dial passes no descriptors and pppd
  // reads user and password from the peer's own options.
  EXPECT_FALSE(saved->hasCredentials);
  EXPECT_EQ(Ras().Dial(*saved, RealWait()).code, 10u);
  std::string calls = Read("standin/isp3.calls");
  EXPECT_THAT(calls, HasSubstr("\"user_from\": \"options of peer\""));
  EXPECT_THAT(calls, HasSubstr("\"password_ok\": true"));
  EXPECT_THAT(calls, Not(HasSubstr("/proc/self/fd")));

  EXPECT_EQ(Ras().EntryDialParams("nosuch").error().code, ENOENT);
  // A name that reaches into another directory is refused with EINVAL rather than looked up.
  EXPECT_EQ(Ras().EntryDialParams("../peers/isp3").error().code, EINVAL);
}

TEST_F(PppdTest, RefusedDialsNeverStartPppd) {
  Write("peers/isp1", "noauth\n");
  struct Case {
    RasDialParams params;
    uint32_t code;
  } cases[] = {
      {{"../peers/isp1", false, "", ""}, kRasErrorBadParameter},
      {{"-d", false, "", ""}, kRasErrorBadParameter},
      {{"nosuch", false, "", ""}, kRasErrorNoEntry},
      {{"isp1", true, "bad\nuser", "x"}, kRasErrorBadParameter},
  };
  for (const Case& c : cases) {
    RasDialOutcome out = Ras().Dial(c.params, RealWait());
    EXPECT_EQ(out.code, c.code) << c.params.entryName;
    // A refused dial returns an empty handle.
    EXPECT_FALSE(out.handle);
  }
  EXPECT_FALSE(fs::exists(dir + "/standin/order"));

  settings.program = dir + "/no-such-pppd";
  // Resetting ras makes the next Ras() build a dialer with the changed program path.
  ras.reset();
  RasDialOutcome out = Ras().Dial({"isp1", false, "", ""}, RealWait());
  // A program that cannot be started gives kRasErrorCannotStart, with the system's errno carried
  // separately in systemError.
  EXPECT_EQ(out.code, kRasErrorCannotStart);
  EXPECT_EQ(out.systemError, ENOENT);
}

TEST_F(PppdTest, AGivenUpDialIsReleasedAndLeavesNoLinkFile) {
  Write("peers/isp1", "noauth\n");
  // "hang" keeps the scripted program negotiating, so the dial can only end by being given up.
  Write("standin/isp1.scenario", "outcome hang\n");
  int waits = 0;
  RasDialOutcome out = Ras().Dial({"isp1", false, "", ""}, [&](int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // Give up once the stand-in has written its link file (pid only).
    return ++waits > 2000 || fs::exists(dir + "/run/ppp-isp1.pid");
  });
  // Given up, yet the handle stays valid because pppd is still running and must still be released.
  EXPECT_EQ(out.code, kRasErrorAbandoned);
  ASSERT_TRUE(out.handle);
  // Negotiating: listed, and connecting.
  auto list = Ras().EnumConnections();
  ASSERT_TRUE(list) << list.error().text;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].entryName, "isp1");
  EXPECT_EQ((*list)[0].handle.id, out.handle.id);
  // A live pppd whose link file names no interface yet counts as connecting.
  EXPECT_EQ(*Ras().ConnectStatus(out.handle), RasState::kConnecting);

  ASSERT_TRUE(Ras().HangUp(out.handle, false));
  // HangUp with false asks pppd to end; up to 5 s are allowed for it to go.
  EXPECT_TRUE(GoneWithin(out.handle, 5000));
  EXPECT_FALSE(fs::exists(dir + "/run/ppp-isp1.pid"));
  EXPECT_TRUE(Ras().EnumConnections()->empty());
}

TEST_F(PppdTest, ADialThatOutlastsItsLimitEndsAsTimedOutAndAKilledAttemptLeavesNoStaleFile) {
  Write("peers/isp1", "noauth\n");
  Write("standin/isp1.scenario", "outcome hang\n");
  FakeClock fake;
  settings.dialLimitMs = 60000;
  // A dialer of its own on the fake clock, so the 60000 ms limit passes without real waiting.
  PppdRemoteAccess timed(settings, netlink, fake);
  RasDialOutcome out = timed.Dial({"isp1", false, "", ""}, [&](int ms) {
    // Each wait moves the fake clock forward by the requested time instead of sleeping, so the
    // dial limit is reached after as many waits as add up to 60000 ms.
    fake.Advance(static_cast<uint32_t>(ms));
    return false;
  });
  EXPECT_EQ(out.code, kRasErrorTimeout);
  EXPECT_GE(fake.TickMs(), 60000u);
  // Killed, as a release that waited too long does: pppd cannot remove its
  // link file, so the dialer does once it has reaped it.
  for (int i = 0; i < 200 && !fs::exists(dir + "/run/ppp-isp1.pid"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // With true the attempt is killed; a killed pppd cannot remove its own link file, so the check
  // below relies on the dialer removing it after reaping.
  ASSERT_TRUE(timed.HangUp(out.handle, true));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    auto s = timed.ConnectStatus(out.handle);
    gone = !s && s.error().code == kRasConnectionGone;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(fs::exists(dir + "/run/ppp-isp1.pid"));
}

TEST_F(PppdTest, ConnectedIsALivePppdWhoseInterfaceIsUpWithAnAddress) {
  pid_t pppd = StartFakePppd();
  const std::string pid = std::to_string(pppd);
  // Interface index 7 named ppp0, up, with a local and a peer address.
  netlink.interfaces = {FakeNetlink::Ppp(7, "ppp0", "198.19.0.2", "198.19.0.1")};
  RasHandle h{"isp1", pppd};

  struct Case {
    std::string linkFile;
    bool interfaceUp;
    bool hasAddress;
    RasState state;
  } cases[] = {
      {pid + "\nppp0\n", true, true, RasState::kConnected},
      {pid + "\n", true, true, RasState::kConnecting},        // no link yet
      {pid + "\nppp0\n", false, true, RasState::kConnecting}, // interface down
      {pid + "\nppp0\n", true, false, RasState::kConnecting}, // no address yet
      {pid + "\nppp9\n", true, true, RasState::kConnecting},  // an interface that is not there
  };
  for (const Case& c : cases) {
    Write("run/ppp-isp1.pid", c.linkFile);
    netlink.interfaces[0].up = c.interfaceUp;
    if (!c.hasAddress) netlink.interfaces[0].addresses.clear();
    auto state = Ras().ConnectStatus(h);
    ASSERT_TRUE(state) << state.error().text;
    EXPECT_EQ(*state, c.state) << c.linkFile;
    // Each case may have changed interfaces[0], so the fake is rebuilt before the next case.
    netlink.interfaces = {FakeNetlink::Ppp(7, "ppp0", "198.19.0.2", "198.19.0.1")};
  }
  netlink.listFailure = MakeError(EIO, "netlink");
  Write("run/ppp-isp1.pid", pid + "\nppp0\n");
  // A netlink failure is passed on as the error, not turned into a state.
  EXPECT_EQ(Ras().ConnectStatus(h).error().code, EIO);
  // Never hung up by the dialer: it is no attempt of its own.
  EXPECT_EQ(Ras().HangUp(h, true).error().code, EPERM);
  EXPECT_EQ(kill(pppd, 0), 0);
}

TEST_F(PppdTest, OnlyLinkFilesOfLivePppdsAreConnections) {
  pid_t live = StartFakePppd();
  pid_t other = StartFakePppd();
  // A pid whose process has ended (and been reaped).
  pid_t dead;
  {
    // "true" ends at once; WaitEnd reaps it, so the pid no longer names a live process.
    auto child = ChildProcess::Start({{"true"}, {}, true});
    ASSERT_TRUE(child);
    dead = (*child)->Pid();
    (*child)->WaitEnd(5000);
  }
  Write("run/ppp-isp1.pid", std::to_string(live) + "\nppp0\n");
  Write("run/ppp-isp2.pid", std::to_string(other) + "\n");
  Write("run/ppp-gone.pid", std::to_string(dead) + "\nppp1\n");     // died by SIGKILL
  // The test process's own pid is alive but not a process named pppd.
  Write("run/ppp-reused.pid", std::to_string(getpid()) + "\n");      // pid now another program's
  Write("run/ppp-junk.pid", "garbage\n");
  Write("run/ppp-empty.pid", "");
  // An empty entry name, an invalid name with a space, and a file without the "ppp-" prefix must
  // all be ignored even though they hold a live pppd's pid.
  Write("run/ppp-.pid", std::to_string(live) + "\n");
  Write("run/ppp-a b.pid", std::to_string(live) + "\n");
  Write("run/ppp0.pid", std::to_string(live) + "\n");              // the interface's own pid file
  auto list = Ras().EnumConnections();
  ASSERT_TRUE(list) << list.error().text;
  // Only isp1, with an interface, and isp2, pid only, name live pppd processes under a valid entry
  // name.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].entryName, "isp1");
  EXPECT_EQ((*list)[0].handle.id, live);
  EXPECT_EQ((*list)[1].entryName, "isp2");
  // A link file whose pid has ended reports the connection as gone.
  EXPECT_EQ(Ras().ConnectStatus({"gone", dead}).error().code, kRasConnectionGone);

  settings.runDir = dir + "/no-such-dir";
  ras.reset();
  // A run directory that does not exist gives an empty list, not an error.
  EXPECT_TRUE(Ras().EnumConnections()->empty());
}

}  // namespace
}  // namespace zr
