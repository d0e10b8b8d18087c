#include "dialer/DialManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/DialCredential.h"
#include "platform/clock/fake_clock.h"
#include "platform/events/NamedEvent.h"
#include "platform/notify/fake_notifier.h"
#include "platform/ras/fake_remote_access.h"
#include "platform/registry/fake_registry.h"

namespace zr::dial {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kKeyText = "k3yText!";
std::string Seal(const std::string& plain) { return console::EncipherCredential(plain, kKeyText); }
std::string EntryKey(const std::string& e) { return std::string(kDialKey) + "\\" + e; }

// A registry that counts how often it is looked at in one go (every
// reading of the settings or of an entry's credentials is one Update).
class CountingRegistry final : public Registry {
 public:
  FakeRegistry inner;
  int updates = 0;
  Result<RegValue> GetValue(std::string_view k, std::string_view n) override { return inner.GetValue(k, n); }
  Status SetValue(std::string_view k, std::string_view n, const RegValue& v) override { return inner.SetValue(k, n, v); }
  Status DeleteValue(std::string_view k, std::string_view n) override { return inner.DeleteValue(k, n); }
  Status DeleteKey(std::string_view k) override { return inner.DeleteKey(k); }
  Status CreateKey(std::string_view k) override { return inner.CreateKey(k); }
  bool KeyExists(std::string_view k) override { return inner.KeyExists(k); }
  Status Update(const std::function<Status(Registry&)>& fn) override {
    ++updates;
    if (onUpdate) onUpdate();
    return inner.Update(fn);
  }
  std::function<void()> onUpdate;
};

class DialManagerTest : public ::testing::Test {
 protected:
  DialManager& Manager() {
    if (!manager) {
      DialParts parts;
      parts.registry = &registry;
      parts.ras = &ras;
      parts.notifier = &notices;
      parts.clock = &clock;
      parts.keyText = [this]() -> Result<std::string> {
        ++keyReads;
        if (!keyAvailable) return MakeError(ENOENT, "cannot read the dial key file /etc/zr/dial.key: No such file");
        return kKeyText;
      };
      parts.debugOutput = [this](const std::string& line) { lines.push_back(line); };
      parts.pause = [this](int ms) {
        pauses += ms;
        clock.Advance(static_cast<uint32_t>(ms));
      };
      manager = std::make_unique<DialManager>(std::move(parts));
    }
    return *manager;
  }
  void Set(std::string_view key, const std::string& name, RegValue v) {
    ASSERT_TRUE(registry.SetValue(key, name, std::move(v)));
  }
  void Slots(bool autoDial, std::array<std::string, 4> names) {
    Set(kDialKey, "AutoDial", RegValue::Dword(autoDial ? 1 : 0));
    for (int i = 0; i < 4; ++i) Set(kDialKey, "dial" + std::to_string(i), RegValue::String(names[i]));
  }
  void Credentials(const std::string& entry, const std::string& user, const std::string& password) {
    Set(EntryKey(entry), "user", RegValue::String(user));
    Set(EntryKey(entry), "password", RegValue::String(password));
  }
  // The stop as the loop gives it to a pass: every wait is recorded and
  // moves the clock; `stopAfter` waits it says "stopping".
  RasAbandonWait UntilStop() {
    return [this](int ms) {
      waitsForStop.push_back(ms);
      if (stopAfter >= 0 && static_cast<int>(waitsForStop.size()) > stopAfter) return true;
      clock.Advance(static_cast<uint32_t>(ms));
      return false;
    };
  }
  void ReadAndPass() {
    Manager().ReadSettings();
    Manager().Pass(UntilStop());
  }
  std::vector<std::string> Dialled() {
    std::vector<std::string> names;
    for (const RasDialParams& p : ras.dials) names.push_back(p.entryName);
    return names;
  }

  CountingRegistry registry;
  FakeRemoteAccess ras;
  FakeNotifier notices;
  FakeClock clock;
  bool keyAvailable = true;
  int keyReads = 0;
  std::vector<std::string> lines;
  std::vector<int> waitsForStop;
  int stopAfter = -1;
  int pauses = 0;
  std::unique_ptr<DialManager> manager;
};

TEST_F(DialManagerTest, OnePassDialsTheConfiguredSlotsInOrderWithTheirCredentials) {
  Slots(true, {"isp1", "isp2", "isp3", ""});
  Credentials("isp1", Seal("alice"), Seal("pw-one"));
  Credentials("isp2", Seal("bob@example"), Seal("a much longer password of 40 characters"));
  // isp3 has no credentials of its own: the entry's saved ones.
  ras.entries = {"isp1", "isp2", "isp3"};
  ReadAndPass();

  ASSERT_EQ(ras.dials.size(), 3u);
  EXPECT_EQ(Dialled(), (std::vector<std::string>{"isp1", "isp2", "isp3"}));
  EXPECT_TRUE(ras.dials[0].hasCredentials);
  EXPECT_EQ(ras.dials[0].userName, "alice");
  EXPECT_EQ(ras.dials[0].password, "pw-one");
  EXPECT_EQ(ras.dials[1].userName, "bob@example");
  EXPECT_EQ(ras.dials[1].password, "a much longer password of 40 characters");
  EXPECT_FALSE(ras.dials[2].hasCredentials);
  EXPECT_EQ(ras.dials[2].userName, "");
  EXPECT_THAT(lines, ElementsAre("dial [isp1] success!\n", "dial [isp2] success!\n", "dial [isp3] success!\n"));
  EXPECT_TRUE(notices.notices.empty());

  // Connected now: the next pass leaves them alone.
  ReadAndPass();
  EXPECT_EQ(ras.dials.size(), 3u);
}

TEST_F(DialManagerTest, OnlyADisconnectedEntryIsDialled) {
  Slots(true, {"up", "negotiating", "down", "dropped"});
  ras.connections = {{"up", 1, RasState::kConnected},
                     {"negotiating", 2, RasState::kConnecting},
                     {"DOWN", 3, RasState::kConnected}};  // another entry: names compare exactly
  ReadAndPass();
  EXPECT_EQ(Dialled(), (std::vector<std::string>{"down", "dropped"}));

  // A line that drops leaves the list and is dialled at the next pass.
  ras.connections.erase(ras.connections.begin());
  ReadAndPass();
  EXPECT_EQ(Dialled(), (std::vector<std::string>{"down", "dropped", "up"}));
}

TEST_F(DialManagerTest, EnumerationOrStatusErrorsSkipTheEntryForThisPass) {
  Slots(true, {"isp1", "", "", ""});
  ras.enumFailure = MakeError(EACCES, "cannot read the link files");
  ReadAndPass();
  ras.enumFailure.reset();
  ras.connections = {{"isp1", 5, RasState::kConnected}};
  ras.statusFailure = MakeError(EIO, "netlink");
  ReadAndPass();
  EXPECT_TRUE(ras.dials.empty());
  EXPECT_TRUE(lines.empty());
}

TEST_F(DialManagerTest, WithAutoDialOffNothingIsDialledButSettingsAreStillRead) {
  Slots(false, {"isp1", "", "", ""});
  ReadAndPass();
  EXPECT_TRUE(ras.dials.empty());
  EXPECT_EQ(ras.enumCalls, 0);
  Set(kDialKey, "AutoDial", RegValue::Dword(1));
  ReadAndPass();
  EXPECT_EQ(Dialled(), (std::vector<std::string>{"isp1"}));
}

TEST_F(DialManagerTest, AnEmptyUserMeansTheSavedCredentialsAndTheStoredPasswordIsIgnored) {
  Slots(true, {"isp1", "isp2", "isp3", ""});
  Credentials("isp1", "", Seal("ignored"));
  // Text that deciphers to nothing at all (zero bytes, or too short for a
  // block) is an empty user too.
  Credentials("isp2", console::EncipherCredential(std::string(8, '\0'), kKeyText), Seal("ignored"));
  Credentials("isp3", "0123456789abcde", Seal("ignored"));
  ras.entries = {"isp1", "isp2", "isp3"};
  ReadAndPass();
  ASSERT_EQ(ras.dials.size(), 3u);
  for (const RasDialParams& p : ras.dials) {
    EXPECT_FALSE(p.hasCredentials) << p.entryName;
    EXPECT_EQ(p.password, "") << p.entryName;
  }
  EXPECT_EQ(keyReads, 2);  // isp1 needed no key at all
}

TEST_F(DialManagerTest, CredentialsDecodeAsTheConsoleWroteThem) {
  // A 17th character is ignored, upper-case digits count as 0, zero bytes
  // are dropped: what reaches pppd is exactly what DecipherCredential gives.
  const std::string user = Seal("user-name");  // two blocks
  std::string upper = Seal("pass");
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  Slots(true, {"isp1", "isp2", "", ""});
  Credentials("isp1", user.substr(0, 16) + "f", Seal("pass"));
  Credentials("isp2", user, upper);
  ReadAndPass();
  ASSERT_EQ(ras.dials.size(), 2u);
  EXPECT_EQ(ras.dials[0].userName, "user-nam");
  EXPECT_EQ(ras.dials[0].password, "pass");
  EXPECT_EQ(ras.dials[1].userName, "user-name");
  EXPECT_EQ(ras.dials[1].password, console::DecipherCredential(upper, kKeyText));
  EXPECT_NE(ras.dials[1].password, "pass");
}

TEST_F(DialManagerTest, WithoutTheKeyTextAnEntryWithCredentialsIsNotDialled) {
  Slots(true, {"isp1", "isp2", "", ""});
  Credentials("isp1", Seal("alice"), Seal("pw"));
  keyAvailable = false;
  ReadAndPass();
  ReadAndPass();
  // isp2 needs no key: it is dialled with its saved credentials.
  EXPECT_EQ(Dialled(), (std::vector<std::string>{"isp2"}));
  ASSERT_EQ(notices.notices.size(), 1u);  // not repeated every pass
  EXPECT_EQ(notices.notices[0].caption, "ZR LineAutoDial");
  EXPECT_THAT(notices.notices[0].text, HasSubstr("isp1"));
  EXPECT_THAT(notices.notices[0].text, HasSubstr("/etc/zr/dial.key"));
  EXPECT_EQ(notices.notices[0].icon, kIconStop);

  keyAvailable = true;
  ReadAndPass();
  EXPECT_EQ(Dialled(), (std::vector<std::string>{"isp2", "isp1"}));
  EXPECT_EQ(ras.dials[1].password, "pw");
}

TEST_F(DialManagerTest, AnUnreadableRegistryShowsTheNoticeKeepsTheSettingsAndDialsNothing) {
  Slots(true, {"isp1", "", "", ""});
  ASSERT_TRUE(Manager().ReadSettings());
  registry.inner.FailWith(MakeError(EINVAL, "/etc/zr/registry.reg line 4: not a key or value line"));
  Manager().ReadSettings();
  Manager().Pass(UntilStop());
  EXPECT_TRUE(Manager().Config().autoDial);
  EXPECT_EQ(Manager().Config().slots[0], "isp1");
  EXPECT_TRUE(Manager().SettingsUnreadable());
  EXPECT_TRUE(ras.dials.empty());
  ASSERT_EQ(notices.notices.size(), 1u);
  EXPECT_EQ(notices.notices[0].caption, "Error");
  EXPECT_EQ(notices.notices[0].icon, kIconStop);
  EXPECT_EQ(notices.notices[0].text,
            "打开注册表项 Software\\Tarvex\\LineAutoDial 失败！\r\n0\r\n"
            "/etc/zr/registry.reg line 4: not a key or value line\r\n");

  Manager().ReadSettings();  // the same failure again: no second notice
  EXPECT_EQ(notices.notices.size(), 1u);
  registry.inner.ClearFailure();
  ReadAndPass();
  EXPECT_EQ(Dialled(), (std::vector<std::string>{"isp1"}));
  registry.inner.FailWith(MakeError(EACCES, "Permission denied"));
  Manager().ReadSettings();  // failing again after a good read: shown again
  EXPECT_EQ(notices.notices.size(), 2u);
}

TEST_F(DialManagerTest, CredentialsThatCannotBeReadMeanNoDial) {
  Slots(true, {"isp1", "isp2", "", ""});
  Credentials("isp1", Seal("alice"), std::string(300, 'a'));  // longer than the console writes
  ReadAndPass();
  EXPECT_EQ(Dialled(), (std::vector<std::string>{"isp2"}));
  ASSERT_EQ(notices.notices.size(), 1u);
  EXPECT_THAT(notices.notices[0].text, HasSubstr("Software\\Tarvex\\LineAutoDial\\isp1"));
  EXPECT_THAT(notices.notices[0].text, HasSubstr("longer than 255"));
}

TEST_F(DialManagerTest, NamesThatCouldChangeAPathOrPppdsArgumentsAreRefused) {
  Slots(true, {"../../etc/passwd", "isp 1", "-d", "isp\\sub"});
  ReadAndPass();
  ReadAndPass();
  EXPECT_TRUE(ras.dials.empty());
  EXPECT_EQ(ras.enumCalls, 0);
  // Not even a registry key is made for them.
  EXPECT_FALSE(registry.KeyExists(EntryKey("isp\\sub")));
  EXPECT_FALSE(registry.KeyExists(EntryKey("isp 1")));
  ASSERT_EQ(notices.notices.size(), 4u);  // one per slot, not repeated
  EXPECT_THAT(notices.notices[0].text, HasSubstr("dial0 names the entry \"../../etc/passwd\""));
  EXPECT_THAT(notices.notices[3].text, HasSubstr("\"isp\\x5csub\""));

  Slots(true, {"", "", "", std::string("bad\x01\n", 5)});
  ReadAndPass();
  EXPECT_THAT(notices.notices.back().text, HasSubstr("\"bad\\x01\\x0a\""));
}

TEST_F(DialManagerTest, AFailedDialIsReleasedThenReportedAndRetriedAtTheNextPass) {
  Slots(true, {"isp1", "isp2", "", ""});
  ras.dialCodes = {{"isp1", 19}, {"isp2", 77}};
  ras.errorTexts = {{19, "the peer refused our user name or password"}};
  ras.queriesUntilGone = 3;
  ReadAndPass();
  // Released in order: asked to end, watched until gone, then the pauses.
  ASSERT_EQ(ras.hangUps.size(), 2u);
  EXPECT_EQ(ras.hangUps[0].first.entry, "isp1");
  EXPECT_FALSE(ras.hangUps[0].second);
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "dial [isp1] err:the peer refused our user name or password Error=19\n");
  // No text for the code: the system's text of the failure.
  EXPECT_THAT(lines[1], HasSubstr("dial [isp2] err:errCode"));
  // 1000 ms after the release and 500 ms before the line, for each.
  EXPECT_THAT(waitsForStop, ::testing::Contains(1000));
  EXPECT_THAT(waitsForStop, ::testing::Contains(500));
  ReadAndPass();
  EXPECT_EQ(Dialled(), (std::vector<std::string>{"isp1", "isp2", "isp1", "isp2"}));
}

TEST_F(DialManagerTest, AReleaseThatIsNotSeenIsForcedAfterItsGrace) {
  Slots(true, {"isp1", "", "", ""});
  ras.dialCodes = {{"isp1", 10}};
  ras.queriesUntilGone = -1;  // only a forced end is seen
  ReadAndPass();
  ASSERT_EQ(ras.hangUps.size(), 2u);
  EXPECT_FALSE(ras.hangUps[0].second);
  EXPECT_TRUE(ras.hangUps[1].second);
  EXPECT_GE(pauses, static_cast<int>(kReleaseGraceMs));
  EXPECT_LT(pauses, static_cast<int>(kReleaseGraceMs + kReleaseForcedLimitMs));
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(DialManagerTest, AFailedHangUpSkipsTheWaiting) {
  Slots(true, {"isp1", "", "", ""});
  ras.dialCodes = {{"isp1", 10}};
  ras.hangUpFails = true;
  ReadAndPass();
  EXPECT_EQ(ras.statusQueries, 0);
  EXPECT_THAT(waitsForStop, ::testing::Not(::testing::Contains(1000)));
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(DialManagerTest, StoppingGivesUpTheDialReleasesItAtOnceAndEndsThePass) {
  Slots(true, {"isp1", "isp2", "", ""});
  ras.hangingDials = {"isp1"};
  ras.errorTexts = {{kRasErrorAbandoned, "the dial was given up because the dialer is stopping"}};
  ras.queriesUntilGone = -1;
  stopAfter = 5;  // the stop arrives while isp1's dial waits
  ReadAndPass();
  EXPECT_EQ(Dialled(), (std::vector<std::string>{"isp1"}));  // isp2 is not started
  ASSERT_EQ(ras.hangUps.size(), 2u);
  EXPECT_TRUE(ras.hangUps[1].second);
  // Forced after the short grace of a stopping service, not the long one.
  EXPECT_LE(pauses, static_cast<int>(kReleaseGraceStoppingMs + kReleasePollMs));
  EXPECT_THAT(lines, ElementsAre(HasSubstr("dial [isp1] err:the dial was given up")));
}

// An event whose waits return at once: `setAt` lists the clock ticks at
// which it is set (each one seen once by an auto-reset event). A wait moves
// the clock to the moment the event is set or to its own end.
class ScriptedEvent : public NamedEvent {
 public:
  ScriptedEvent(FakeClock& clock, bool manual) : clock_(clock), manual_(manual) {}
  void Set() override { setAt.push_back(clock_.TickMs()); }
  void Reset() override {}
  bool Wait(int ms) override {
    const uint32_t now = clock_.TickMs();
    auto first = setAt.end();
    for (auto it = setAt.begin(); it != setAt.end(); ++it) {
      if (*it <= now + static_cast<uint32_t>(ms) && (first == setAt.end() || *it < *first)) first = it;
    }
    if (first == setAt.end()) {
      clock_.Advance(static_cast<uint32_t>(ms));
      return false;
    }
    if (*first > now) clock_.SetTick(*first);
    if (!manual_) setAt.erase(first);
    if (onSet) onSet();
    return true;
  }
  std::vector<uint32_t> setAt;
  std::function<void()> onSet;

 private:
  FakeClock& clock_;
  bool manual_;
};

TEST_F(DialManagerTest, TheLoopRereadsEveryTwoSecondsAtOnceOnKdpAndEndsOnStop) {
  Slots(false, {"isp1", "", "", ""});
  ScriptedEvent stop(clock, true), kdp(clock, false);
  kdp.setAt = {3000};
  stop.setAt = {7000};
  std::vector<uint32_t> reads;
  registry.onUpdate = [&] { reads.push_back(clock.TickMs()); };
  Manager().RunLoop(stop, &kdp);
  // At the start, at the beat, at once on the kdp, and two seconds after
  // it; the stop comes before the beat that would have followed at 7 s.
  EXPECT_THAT(reads, ElementsAre(0u, 2000u, 3000u, 5000u));
  EXPECT_EQ(clock.TickMs(), 7000u);
  EXPECT_TRUE(ras.dials.empty());
}

TEST_F(DialManagerTest, AChangeAnnouncedByKdpIsReadAtOnceAndUsedByTheNextPass) {
  Slots(true, {"old", "", "", ""});
  ras.connections = {{"old", 1, RasState::kConnected}};
  ScriptedEvent stop(clock, true), kdp(clock, false);
  stop.setAt = {5000};
  kdp.setAt = {2500};
  // The console writes the change, then sets the event.
  kdp.onSet = [&] { Slots(true, {"new", "", "", ""}); };
  std::vector<uint32_t> reads, dials;
  registry.onUpdate = [&] { reads.push_back(clock.TickMs()); };
  ras.onDial = [&](const RasDialParams&) { dials.push_back(clock.TickMs()); };
  Manager().RunLoop(stop, &kdp);
  EXPECT_THAT(reads, ::testing::Contains(2500u));
  EXPECT_EQ(Dialled(), (std::vector<std::string>{"new"}));
  EXPECT_THAT(dials, ElementsAre(4500u));
}

}  // namespace
}  // namespace zr::dial
