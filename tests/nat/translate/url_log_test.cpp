// The daily URL log files.
#include "nat/translate/UrlLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/clock/fake_clock.h"
#include "platform/log/fake_log_sink.h"
#include "runtime/Logging.h"
#include "tests/platform/registry/temp_dir.h"

namespace zr::nat {
namespace {

using testing::ReadBytes;
using testing::TempDir;

constexpr std::time_t kDay = 86400;

console::UrlReport Record(uint8_t verdict, const std::string& url, uint32_t host = 0xC000020A) {
  console::UrlReport r;
  r.hour = 14;
  r.minute = 5;
  r.second = 9;
  r.host = host;
  r.verdict = verdict;
  r.url = url;
  r.urlLength = static_cast<uint16_t>(url.size());
  return r;
}

class UrlLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::getenv("TZ") ? std::getenv("TZ") : "";
    hadTz_ = std::getenv("TZ") != nullptr;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    dir_ = tmp_.Path() + "/UrlLog/";
    std::filesystem::create_directory(dir_);
    auto sink = std::make_unique<FakeLogSink>();
    logged_ = sink.get();
    client_.SetSink(std::move(sink));
    SetLogClient(&client_);
    ResetLogSiteGate();
  }
  void TearDown() override {
    SetLogClient(nullptr);
    if (hadTz_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  TempDir tmp_;
  std::string dir_;
  // 2023-11-14 22:13:20 UTC, a Tuesday.
  FakeClock clock_{0, 1700000000};
  LogRelayClient client_;
  FakeLogSink* logged_ = nullptr;
  std::string saved_;
  bool hadTz_ = false;
};

TEST_F(UrlLogTest, OneFilePerDayWithItsHeaderOnce) {
  {
    UrlLog log(clock_, dir_, {"gif"});
    log.WriteLogTofile(Record(0, "blocked.test/"));
    log.WriteLogTofile(Record(1, "ok.test/index.html", 0xC000020B));
    log.WriteLogTofile(Record(1, "ok.test/LOGO.GIF"));  // an unlogged ending
  }
  EXPECT_EQ(ReadBytes(dir_ + "UrlLog2023-11-14.txt"),
            "Action\tTime\t\tLanIP\t\tURL\r\n"
            "Reject:\t14:05:09\t192.0.2.10\tblocked.test/\r\n"
            "Pass:\t14:05:09\t192.0.2.11\tok.test/index.html\r\n");

  // A restart during the day appends without a second header.
  {
    UrlLog log(clock_, dir_, {});
    log.WriteLogTofile(Record(1, "again.test/"));
  }
  const std::string day = ReadBytes(dir_ + "UrlLog2023-11-14.txt");
  EXPECT_EQ(day.find("Action"), day.rfind("Action"));
  EXPECT_NE(day.find("Pass:\t14:05:09\t192.0.2.10\tagain.test/\r\n"), std::string::npos);

  // The next local day starts the next file, without leading zeros.
  UrlLog log(clock_, dir_, {});
  log.WriteLogTofile(Record(1, "a.test/"));
  clock_.SetNow(1700000000 + 2 * kDay + 3600);  // 2023-11-16
  log.WriteLogTofile(Record(0, "b.test/"));
  EXPECT_EQ(ReadBytes(dir_ + "UrlLog2023-11-16.txt"), "Action\tTime\t\tLanIP\t\tURL\r\nReject:\t14:05:09\t192.0.2.10\tb.test/\r\n");
  clock_.SetNow(1704067200);  // 2024-01-01
  log.WriteLogTofile(Record(0, "c.test/"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "UrlLog2024-1-1.txt"));
}

TEST_F(UrlLogTest, LineFormatEndingsAndControlCharacters) {
  UrlLog log(clock_, dir_, {"gif", "jpg", "ss"});
  struct Case {
    std::string url;
    std::string line;  // "" when left out
  };
  const Case cases[] = {
      {"x.test/a.GIF", ""},  // compared lower-cased
      {"x.test/a.jpg", ""},
      {"x.test/a.png", "Pass:\t14:05:09\t192.0.2.10\tx.test/a.png\r\n"},
      {"css", "Pass:\t14:05:09\t192.0.2.10\tcss\r\n"},  // "css" is not "ss"
      {"ss", ""},                                         // shorter than three: the whole text
      {"x.test/a\r\nReject:\t00:00:00\t6.6.6.6\tforged",
       "Pass:\t14:05:09\t192.0.2.10\tx.test/a%0D%0AReject:%0900:00:00%096.6.6.6%09forged\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(log.FormatUrlLogLine(Record(1, c.url)), c.line) << c.url;
  EXPECT_EQ(log.FormatUrlLogLine(Record(7, "x/")), "Reject:\t14:05:09\t192.0.2.10\tx/\r\n");
}

TEST_F(UrlLogTest, MissingFolderIsReportedAndRetried) {
  UrlLog log(clock_, tmp_.Path() + "/NoSuchFolder/", {});
  log.WriteLogTofile(Record(1, "a.test/"));
  EXPECT_TRUE(logged_->Contains("log file create fail, err = 2"));
  std::filesystem::create_directory(tmp_.Path() + "/NoSuchFolder");
  log.WriteLogTofile(Record(1, "b.test/"));
  EXPECT_EQ(ReadBytes(tmp_.Path() + "/NoSuchFolder/UrlLog2023-11-14.txt"),
            "Action\tTime\t\tLanIP\t\tURL\r\nPass:\t14:05:09\t192.0.2.10\tb.test/\r\n");
}

TEST_F(UrlLogTest, WriteFailureClosesTheFileAndTheNextVerdictReopensIt) {
  // The day's file stands for a device that takes no data.
  std::filesystem::create_symlink("/dev/full", dir_ + "UrlLog2023-11-14.txt");
  UrlLog log(clock_, dir_, {});
  log.WriteLogTofile(Record(1, "a.test/"));
  EXPECT_TRUE(logged_->Contains("WriteLogTofile handle exception, err = 28"));
  logged_->Clear();
  ResetLogSiteGate();
  log.WriteLogTofile(Record(1, "b.test/"));
  EXPECT_TRUE(logged_->Contains("WriteLogTofile handle exception, err = 28"));
  EXPECT_FALSE(logged_->Contains("log file open fail"));
  EXPECT_FALSE(logged_->Contains("log file create fail"));

  // The day's file gone while none is open: the writer reopens, it does
  // not make a new file (the day was chosen), and says so.
  std::filesystem::remove(dir_ + "UrlLog2023-11-14.txt");
  log.WriteLogTofile(Record(1, "c.test/"));
  EXPECT_TRUE(logged_->Contains("log file open fail, err = 2"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "UrlLog2023-11-14.txt"));
}

// Files created more than urlLogDays whole days ago go; the others, the
// files that are not URL logs and folders stay. Once a day at most.
TEST_F(UrlLogTest, DeletesOldFilesOnceADay) {
  for (const char* name : {"UrlLog2023-11-10.txt", "urllog-old.txt", "other.txt"}) {
    testing::WriteBytes(dir_ + name, "x");
  }
  std::filesystem::create_directory(dir_ + "UrlLogFolder");
  const std::time_t created = std::time(nullptr);
  UrlLog log(clock_, dir_, {});

  clock_.SetNow(created + 2 * kDay + 100);  // two whole days: kept with urlLogDays 2
  log.DeleteUrlLogFile(2);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "UrlLog2023-11-10.txt"));

  clock_.SetNow(created + 3 * kDay + 99);  // three days old, but less than a day after the last pass
  log.DeleteUrlLogFile(2);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "UrlLog2023-11-10.txt"));

  clock_.SetNow(created + 3 * kDay + 100);
  log.DeleteUrlLogFile(0);  // 0: never
  EXPECT_TRUE(std::filesystem::exists(dir_ + "UrlLog2023-11-10.txt"));
  log.DeleteUrlLogFile(2);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "UrlLog2023-11-10.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "urllog-old.txt"));  // the name is compared without case
  EXPECT_TRUE(std::filesystem::exists(dir_ + "other.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "UrlLogFolder"));
}

}  // namespace
}  // namespace zr::nat
