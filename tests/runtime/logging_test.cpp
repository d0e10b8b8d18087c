/*
 * Tests the log relay client, the per-site repeat gate, the text length cap and ErrorText. Each
 * test's client sends through a FakeLogSink, so frames and texts can be read back. The fixture
 * sets debug pid 4 and the NAT module so frame fields can be checked, and it clears the process
 * client in TearDown.
 */
#include "runtime/Logging.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/fake_log_sink.h"

namespace zr {
namespace {

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The process's client with a fake sink, as every program's tests set it up.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sink = std::make_unique<FakeLogSink>();
    // The raw pointer is taken before ownership moves to the client; it stays valid while client_
    // lives.
    log_ = sink.get();
    client_.SetSink(std::move(sink));
    client_.SetDebugPid(4);
    SetLogClient(&client_);
    SetLogModule(kModuleNat);
    ResetLogSiteGate();
  }
  void TearDown() override {
    SetLogClient(nullptr);
    SetLogModule(0);
  }

  LogRelayClient client_;
  FakeLogSink* log_ = nullptr;
};

TEST_F(LoggingTest, SendFrameStrFillsTheFrame) {
  uint64_t before = NowMs();
  int sent = client_.SendFrameStr(kModuleFirewall, 2, "Set No.0 Wan line\n");
  uint64_t after = NowMs();
  // The count is the header plus the 18 text bytes, with no terminating NUL.
  EXPECT_EQ(sent, static_cast<int>(kLogFrameHeader + 18));
  auto frames = log_->Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].module, kModuleFirewall);
  EXPECT_EQ(frames[0].level, 2);
  EXPECT_EQ(frames[0].pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(frames[0].debugPid, 4u);
  // The timestamp is bracketed by two readings of the same clock in milliseconds since the epoch.
  EXPECT_GE(frames[0].timeMs, before);
  EXPECT_LE(frames[0].timeMs, after);
  EXPECT_EQ(frames[0].text, "Set No.0 Wan line\n");

  // A null text sends nothing and returns 0.
  EXPECT_EQ(client_.SendFrameStr(kModuleNat, 0, nullptr), 0);
  EXPECT_EQ(log_->Frames().size(), 1u);
}

TEST_F(LoggingTest, RepeatSuppressionPerSite) {
  // Each letter is a call site; '!' is ZR_LOG_ALWAYS (site 0).
  struct Case {
    // A message is dropped only when its site matches the last site that was sent, so 'AABA' loses
    // just the second A.
    const char* sites;
    const char* sent;
  } cases[] = {
      {"AABA", "ABA"},
      {"AAAA", "A"},
      {"A!A", "A!A"},    // an unsuppressed message lets the repeat through again
      {"!!A!", "!!A!"},  // and is itself never suppressed
      {"ABAB", "ABAB"},
  };
  for (const Case& c : cases) {
    ResetLogSiteGate();
    log_->Clear();
    for (const char* s = c.sites; *s; ++s) {
      // The letter serves as a line number in LogSiteId, giving each letter a distinct site.
      uint32_t site = *s == '!' ? 0 : LogSiteId("site.cpp", static_cast<uint32_t>(*s));
      LogAtSite(site, 3, "%c", *s);
    }
    std::string sent;
    for (const std::string& text : log_->Texts()) sent += text;
    EXPECT_EQ(sent, c.sent) << c.sites;
  }
}

TEST_F(LoggingTest, MacrosGiveEachLineItsOwnSite) {
  // The loop repeats a single source line, so only i = 0 gets through; ZR_LOG_ALWAYS below sends
  // both times.
  for (int i = 0; i < 3; ++i) ZR_LOG(3, "read failed %d", i);  // one line: once
  ZR_LOG(0, "line down");
  for (int i = 0; i < 2; ++i) ZR_LOG_ALWAYS(1, "always %d", i);
  EXPECT_EQ(log_->Texts(), (std::vector<std::string>{"read failed 0", "line down", "always 0", "always 1"}));
  auto frames = log_->Frames();
  EXPECT_EQ(frames[0].module, kModuleNat);
  EXPECT_EQ(frames[0].level, 3);
  EXPECT_EQ(frames[2].level, 1);
}

TEST_F(LoggingTest, FormattedTextsAreCutAt1023Bytes) {
  const std::string han = "\xE4\xB8\xAD";
  LogAtSite(0, 0, "%s", std::string(2000, 'x').c_str());
  // The appended sequence is 3 bytes, so 1021 + 3 = 1024 exceeds 1023, and the cut drops the whole
  // sequence rather than keeping 2 of its bytes.
  LogAtSite(0, 0, "%s", (std::string(1021, 'x') + han).c_str());  // would end in half a character
  LogAtSite(0, 0, "%s", (std::string(1020, 'x') + han).c_str());  // fits exactly
  auto texts = log_->Texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], std::string(1023, 'x'));
  EXPECT_EQ(texts[1], std::string(1021, 'x'));
  EXPECT_EQ(texts[2], std::string(1020, 'x') + han);
}

TEST_F(LoggingTest, NoClientOrNoCollectorLosesMessagesQuietly) {
  SetLogClient(nullptr);
  ZR_LOG_ALWAYS(0, "nobody listens");
  EXPECT_TRUE(log_->Frames().empty());

  // A client whose Init failed keeps no socket and drops its frames.
  LogRelayClient broken;
  broken.SetUDPPort(0, "127.0.0.1");
  EXPECT_FALSE(broken.Init());
  EXPECT_EQ(broken.SendFrameStr(kModuleNat, 0, "lost"), 0);

  // The process pointer never outlives its client.
  {
    LogRelayClient shortLived;
    SetLogClient(&shortLived);
  }
  // The client's destructor clears the process pointer when it still points at that client.
  EXPECT_EQ(LogClient(), nullptr);
}

TEST(ErrorTextTest, SystemTextsAndUnknownCodes) {
  EXPECT_STREQ(ErrorText(2), "errCode 2 - No such file or directory");
  // Code 0 means the text is taken from the current errno.
  errno = EACCES;
  EXPECT_STREQ(ErrorText(0), "errCode 13 - Permission denied");
  errno = ENOENT;
  EXPECT_STREQ(ErrorText(0), "errCode 2 - No such file or directory");
  // Codes without a system text give the fixed fallback string.
  EXPECT_STREQ(ErrorText(4000), "Error FormatMessage!");
  EXPECT_STREQ(ErrorText(-1), "Error FormatMessage!");
}

}  // namespace
}  // namespace zr
