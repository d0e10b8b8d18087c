// The user groups' rules on the packet path: who may open a session, which
// web requests pass, what is logged and reported, and what a reload changes.
#include "nat/translate/AccessControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "console/ConsoleFiles.h"
#include "console/ScheduleFile.h"
#include "translator_fixture.h"

namespace zr::nat::test {
namespace {

constexpr uint8_t kSyn = 0x02, kAck = 0x10, kPsh = 0x08;

// Keeps every datagram sent to the report port.
struct Reports {
  std::mutex lock;
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<uint16_t> ports;
  std::vector<console::Report> Decoded() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<console::Report> out;
    for (const auto& d : datagrams) {
      EXPECT_EQ(d.size(), console::report::kSize);
      if (auto r = console::DecodeReport(d)) out.push_back(*r);
    }
    return out;
  }
};
class ReportSink final : public LogSink {
 public:
  explicit ReportSink(Reports& r) : r_(r) {}
  void Send(const void* data, size_t length) override {
    std::lock_guard<std::mutex> guard(r_.lock);
    const auto* p = static_cast<const uint8_t*>(data);
    r_.datagrams.emplace_back(p, p + length);
  }

 private:
  Reports& r_;
};

class AccessControlTest : public TranslatorFixture {
 protected:
  const uint32_t other = Ip("192.0.2.6");

  void SetUp() override {
    TranslatorFixture::SetUp();
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::filesystem::create_directory(dir_ / "UrlLog");
    AccessControlParts parts;
    parts.clock = &clock_;
    parts.schedule = &schedule_;
    parts.urlLogDirectory = dir_ / "UrlLog/";
    parts.unloggedEndings = {"gif"};
    parts.openReportSink = [this](uint16_t port) -> Result<std::unique_ptr<LogSink>> {
      reports_.ports.push_back(port);
      return std::unique_ptr<LogSink>(std::make_unique<ReportSink>(reports_));
    };
    access_ = std::make_unique<AccessControl>(std::move(parts));
    translator_->SetAccessControl(access_.get());

    Schedule always, never;
    always.name = "always";
    always.cells.fill(1);
    never.name = "never";
    schedules_ = {always, never};
    sets_ = {{"mail", "", {{0, 0xFFFFFFFF, 25, 25, 1, "smtp"}}},
             {"web", "", {{0, 0xFFFFFFFF, 80, 80, 1, "http"}}},
             {"lab udp", "", {{0, 0xFFFFFFFF, 9999, 9999, 2, "probe"}}}};
    lists_ = {{"blocked", "", {"blocked.test"}}, {"wild", "", {"*.wild.test"}}};
    users_.urlFilter = 1;
    users_.urlLog = 1;
    console::UserGroup a;
    a.name = "A";
    a.ranges = {{host, host}};
    a.serviceRules = {{"mail", 0, "always", ""}, {"web", 0, "never", ""}, {"lab udp", 0, "always", ""}};
    a.urlRules = {{"blocked", "always", "", 0}, {"wild", "always", "", 0}};
    console::UserGroup everyone;
    everyone.name = "everyone";
    users_.groups = {a, everyone};
    WritePolicy();
    Begin();
  }
  void TearDown() override {
    translator_->EndRun();
    translator_->SetAccessControl(nullptr);
    if (savedTz_) {
      ::setenv("TZ", savedTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    TranslatorFixture::TearDown();
  }

  void WritePolicy() {
    auto put = [this](std::string_view name, const Result<std::vector<uint8_t>>& bytes) {
      ASSERT_TRUE(bytes.ok());
      testing::WriteBytes(dir_ / std::string(name), std::string(bytes->begin(), bytes->end()));
    };
    put(console::kAccessServiceFileName, console::WriteAccessServiceFile(sets_));
    put(console::kUserDefineFileName, console::WriteUserDefineFile(users_));
    put(console::kUrlListFileName, console::WriteUrlListFile(lists_));
    put(console::kWebPortFileName, console::WriteWebPortFile({{"http", "", 80, 1}}));
    put(console::kScheduleFileName, console::EncodeScheduleFile(schedules_));
  }

  // A TCP connection from `from` to the server's port, past its SYN.
  int Connect(uint32_t from, uint16_t srcPort, uint16_t dstPort) {
    FrameSpec syn = FromHost(6, srcPort, dstPort);
    syn.src = from;
    syn.tcpFlags = kSyn;
    return Outbound(BuildFrame(syn));
  }
  int Request(uint32_t from, uint16_t srcPort, uint16_t dstPort, const std::string& text) {
    FrameSpec seg = FromHost(6, srcPort, dstPort);
    seg.src = from;
    seg.tcpFlags = kAck | kPsh;
    seg.payload = Payload(text);
    return Outbound(BuildFrame(seg));
  }
  std::string LogFile() { return testing::ReadBytes(dir_ / "UrlLog/UrlLog2023-11-14.txt"); }

  Reports reports_;
  std::optional<std::string> savedTz_;
  std::unique_ptr<AccessControl> access_;
  std::vector<Schedule> schedules_;
  std::vector<console::ServiceSet> sets_;
  std::vector<console::UrlList> lists_;
  console::UserDefineFile users_;
};

TEST_F(AccessControlTest, ServiceRulesDecideWhichSessionsOpen) {
  EXPECT_EQ(Connect(host, 40000, 25), kDropped);  // mail, refused all the time
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(translator_->Sessions().Tcp().TotalSessionCount(), 0);
  EXPECT_EQ(Connect(host, 40001, 80), kSent);  // its rule's schedule is never active
  EXPECT_EQ(Connect(other, 40002, 25), kSent);  // the last group has no rules

  FrameSpec probe = FromHost(17, 5000, 9999);
  EXPECT_EQ(Outbound(BuildFrame(probe)), kDropped);
  EXPECT_EQ(translator_->Sessions().Udp().TotalSessionCount(), 0);
  FrameSpec ping = FromHost(1, 0x1234, 0);
  EXPECT_EQ(Outbound(BuildFrame(ping)), kSent);  // ICMP is not checked
  EXPECT_EQ(Sent().size(), 3u);
}

TEST_F(AccessControlTest, ARefusedRequestFreesItsSessionAndIsLoggedAndReported) {
  access_->SetUrlReport(true);
  ASSERT_EQ(Connect(host, 40000, 80), kSent);
  ASSERT_EQ(translator_->Sessions().Tcp().TotalSessionCount(), 1);
  const size_t sentBefore = Sent().size();

  EXPECT_EQ(Request(host, 40000, 80, "GET /x HTTP/1.1\r\nHost: Blocked.Test\r\n\r\n"), kDropped);
  EXPECT_EQ(Sent().size(), sentBefore);
  EXPECT_EQ(translator_->Sessions().Tcp().TotalSessionCount(), 0);
  // Its next segment finds no session and carries no SYN.
  EXPECT_EQ(Request(host, 40000, 80, "more of the same request body.."), kDropped);

  ASSERT_EQ(Connect(host, 40001, 80), kSent);
  EXPECT_EQ(Request(host, 40001, 80, "GET /LOGO.GIF HTTP/1.1\r\nHost: ok.test\r\n\r\n"), kSent);
  ASSERT_EQ(Connect(host, 40002, 80), kSent);
  EXPECT_EQ(Request(host, 40002, 80, "GET / HTTP/1.1\r\nHost: x.wild.test\r\n\r\n"), kDropped);
  // HTTP/1.0 is never judged.
  ASSERT_EQ(Connect(host, 40003, 80), kSent);
  EXPECT_EQ(Request(host, 40003, 80, "GET / HTTP/1.0\r\nHost: blocked.test\r\n\r\n"), kSent);
  ASSERT_EQ(Connect(other, 40004, 80), kSent);
  EXPECT_EQ(Request(other, 40004, 80, "GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n"), kSent);

  EXPECT_EQ(LogFile(),
            "Action\tTime\t\tLanIP\t\tURL\r\n"
            "Reject:\t00:10:20\t192.0.2.5\tblocked.test/x\r\n"
            "Reject:\t00:10:20\t192.0.2.5\tx.wild.test/\r\n"
            "Pass:\t00:10:20\t192.0.2.6\tblocked.test/\r\n");
  // Every verdict is reported, the unlogged ending too.
  const std::vector<console::Report> got = reports_.Decoded();
  ASSERT_EQ(got.size(), 4u);
  const auto& first = std::get<console::UrlReport>(got[0]);
  EXPECT_EQ(first, (console::UrlReport{0, 10, 20, 14, host, 0, "blocked.test/x"}));
  EXPECT_EQ(std::get<console::UrlReport>(got[1]).url, "ok.test/LOGO.GIF");
  EXPECT_EQ(std::get<console::UrlReport>(got[1]).verdict, 1);
  EXPECT_EQ(std::get<console::UrlReport>(got[3]).host, other);
  EXPECT_EQ(reports_.ports, (std::vector<uint16_t>{1961}));  // opened by the thread start's load

  // Reports off: verdicts are only logged.
  access_->SetUrlReport(false);
  ASSERT_EQ(Connect(host, 40005, 80), kSent);
  EXPECT_EQ(Request(host, 40005, 80, "GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n"), kDropped);
  EXPECT_EQ(reports_.Decoded().size(), 4u);
}

// No reassembly: a request whose request line ends in a later segment is
// judged by neither segment.
TEST_F(AccessControlTest, ARequestSplitBeforeItsLineEndsIsNotJudged) {
  access_->SetUrlReport(true);
  ASSERT_EQ(Connect(host, 40000, 80), kSent);
  EXPECT_EQ(Request(host, 40000, 80, "GET /a-rather-long-path/"), kSent);
  EXPECT_EQ(Request(host, 40000, 80, "index.html HTTP/1.1\r\nHost: blocked.test\r\n\r\n"), kSent);
  // Split inside the Host line: judged by the path alone.
  ASSERT_EQ(Connect(host, 40001, 80), kSent);
  EXPECT_EQ(Request(host, 40001, 80, "GET /x HTTP/1.1\r\nHost: blocked.te"), kSent);
  const std::vector<console::Report> got = reports_.Decoded();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<console::UrlReport>(got[0]).url, "/x");
}

TEST_F(AccessControlTest, WithTheFilterOffOrNoGroupsNothingIsJudged) {
  users_.urlFilter = 0;
  WritePolicy();
  access_->LoadAccessPolicy(driver_.ConsoleDir());
  access_->SetUrlReport(true);
  ASSERT_EQ(Connect(host, 40000, 80), kSent);
  EXPECT_EQ(Request(host, 40000, 80, "GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n"), kSent);

  users_.urlFilter = 1;
  users_.groups.clear();
  WritePolicy();
  access_->LoadAccessPolicy(driver_.ConsoleDir());
  EXPECT_EQ(Connect(host, 40001, 25), kSent);
  EXPECT_EQ(Request(host, 40001, 25, "GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n"), kSent);
  ASSERT_EQ(Connect(host, 40002, 80), kSent);
  EXPECT_EQ(Request(host, 40002, 80, "GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n"), kSent);
  EXPECT_TRUE(reports_.Decoded().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "UrlLog/UrlLog2023-11-14.txt"));
}

// A reload replaces the rules for the next session without a restart;
// sessions already open keep going.
TEST_F(AccessControlTest, ReloadTakesTheChangedFile) {
  ASSERT_EQ(Connect(host, 40000, 80), kSent);
  users_.groups[0].serviceRules[1].schedule = "always";
  WritePolicy();
  const policy::PolicyLoadResult r = access_->LoadAccessPolicy(driver_.ConsoleDir());
  EXPECT_TRUE(r.loaded);
  EXPECT_EQ(r.groups, 2u);
  EXPECT_EQ(Connect(host, 40001, 80), kDropped);
  EXPECT_EQ(Request(host, 40000, 80, "not a request, just more bytes"), kSent);

  // Dropped: no rules until the next load.
  access_->ReleaseAccessPolicy();
  EXPECT_EQ(Connect(host, 40002, 80), kSent);
}

// Reloads while the packet path judges: every check sees one whole policy
// or the other (ASan would see a table freed under it), and both answers
// occur.
TEST_F(AccessControlTest, ReloadsWhileThePacketPathChecks) {
  const std::string dir = driver_.ConsoleDir();
  std::atomic<bool> stop{false};
  std::atomic<int> allowed{0}, refused{0}, passed{0}, rejected{0};
  std::thread packets([&] {
    PacketInfo info{};
    info.srcIp = host;
    info.dstIp = server;
    info.srcPort = 40000;
    const std::string get = "GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n";
    const std::vector<uint8_t> request(get.begin(), get.end());
    while (!stop.load()) {
      info.dstPort = 25;
      (access_->AllowsSession(info, policy::kServiceTcp) ? allowed : refused)++;
      info.dstPort = 80;
      (access_->FilterRequest(request, info) == kUrlPass ? passed : rejected)++;
    }
  });
  for (int i = 0; i < 100; ++i) {
    access_->LoadAccessPolicy(dir);
    if (i % 10 == 0) access_->ReleaseAccessPolicy();
  }
  // Whatever the timing, each state then holds until the checks saw it.
  const auto seen = [](std::atomic<int>& a, std::atomic<int>& b) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (a.load() == 0 || b.load() == 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  };
  refused = rejected = 0;
  EXPECT_TRUE(seen(refused, rejected));
  access_->ReleaseAccessPolicy();
  allowed = passed = 0;
  EXPECT_TRUE(seen(allowed, passed));
  stop = true;
  packets.join();
}

TEST_F(AccessControlTest, TrafficReportGivesEveryHostWithTraffic) {
  access_->SendTrafficReport(translator_->Sessions());
  std::vector<console::Report> got = reports_.Decoded();
  ASSERT_EQ(got.size(), 2u);  // no traffic: begin and end only
  EXPECT_TRUE(std::holds_alternative<console::TrafficBegin>(got[0]));
  EXPECT_TRUE(std::holds_alternative<console::TrafficEnd>(got[1]));
  reports_.datagrams.clear();

  // Two sessions of the host and one of another, metered on the schedule
  // clock; the report reads the wall clock's minute and second.
  clock_.SetNow(1700000000 - 179);  // 22:10:21 UTC
  schedule_.minute = 10;
  schedule_.second = 18;
  ASSERT_EQ(Connect(host, 40000, 80), kSent);
  ASSERT_EQ(Connect(host, 40001, 80), kSent);
  ASSERT_EQ(Connect(other, 40002, 80), kSent);
  NatSession& a = translator_->Sessions().Tcp().At(1);
  NatSession& b = translator_->Sessions().Tcp().At(2);
  NatSession& c = translator_->Sessions().Tcp().At(3);
  a.outBytesPrev = 4000;  // window began 3 s ago: its current bytes count
  a.outBytesCur = 1000;
  b.outSecond = 20;  // began 1 s ago: the previous window counts
  b.outBytesPrev = 600;
  b.inSecond = 20;
  b.inBytesPrev = 3000;
  c.outMinute = 9;  // began a minute ago: stale, but the host is listed
  access_->SendTrafficReport(translator_->Sessions());

  got = reports_.Decoded();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<console::TrafficBegin>(got.front()));
  EXPECT_TRUE(std::holds_alternative<console::TrafficEnd>(got.back()));
  std::map<uint32_t, console::TrafficHost> hosts;
  for (size_t i = 1; i + 1 < got.size(); ++i) {
    const auto& h = std::get<console::TrafficHost>(got[i]);
    hosts[h.host] = h;
  }
  EXPECT_EQ(hosts[host], (console::TrafficHost{host, (1000 + 600) / 2, 3000 / 2}));
  EXPECT_EQ(hosts[other], (console::TrafficHost{other, 0, 0}));
}

}  // namespace
}  // namespace zr::nat::test
