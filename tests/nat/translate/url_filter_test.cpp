// The URL filter's reading of a request and its verdict.
#include "nat/translate/UrlFilter.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zr::nat {
namespace {

std::optional<std::string> Url(const std::string& payload) {
  // An exact-size copy: a read past the payload is an ASan report.
  auto bytes = std::make_unique<uint8_t[]>(payload.size() + (payload.empty() ? 1 : 0));
  std::copy(payload.begin(), payload.end(), bytes.get());
  return BuildRequestUrl(std::span<const uint8_t>(bytes.get(), payload.size()));
}

TEST(BuildRequestUrl, HostFormAndPathForm) {
  struct Case {
    std::string payload;
    std::optional<std::string> url;
  };
  const std::string pad(1024, 'x');
  const Case cases[] = {
      // The host is lower-cased, the target keeps its case.
      {"get /Index.HTML HTTP/1.1\r\nHOST: WEB.A.B\r\n\r\n", "web.a.b/Index.HTML"},
      {"GET / HTTP/1.1\r\nHost: blocked.test\r\nAccept: */*\r\n\r\n", "blocked.test/"},
      {"GeT /x hTtP/1.1\r\nUser-Agent: y\r\nhost: Ok.Test:8080\r\n\r\n", "ok.test:8080/x"},
      // No Host header: the lower-cased target, without "http://".
      {"GET HTTP://WEB.A.B/X HTTP/1.1\r\n\r\n", "web.a.b/x"},
      {"GET /A HTTP/1.1\r\nAccept: */*\r\n\r\n", "/a"},
      // A Host value without CR LF within 100 bytes: the path form too.
      {"GET /A HTTP/1.1\r\nHost: " + std::string(100, 'h') + "\r\n\r\n", "/a"},
      {"GET /A HTTP/1.1\r\nHost: " + std::string(99, 'h') + "\r\n\r\n", std::string(99, 'h') + "/A"},
      {"GET /A HTTP/1.1\r\nHost: web.a.b", "/a"},
      // A Host value of fewer than 2 bytes leaves the host part empty.
      {"GET /A HTTP/1.1\r\nHost: x\r\n\r\n", "/A"},
      {"GET /A HTTP/1.1\r\nHost: http://Web.A.B\r\n\r\n", "web.a.b/A"},
      // "host: " is found anywhere after the request line, not only at a line start.
      {"GET /p HTTP/1.1\r\nX-Forwarded-Host: fwd.test\r\nHost: real.test\r\n\r\n", "fwd.test/p"},
      // The target and the host are copied 400 bytes at most.
      {"GET /" + std::string(500, 'T') + " HTTP/1.1\r\nHost: h.test\r\n\r\n",
       "h.test/" + std::string(399, 'T')},
      // Not judged: other methods, other versions, no line end within the window.
      {"POST / HTTP/1.1\r\nHost: blocked.test\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.0\r\nHost: blocked.test\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\nHost: blocked.test\n\n", std::nullopt},
      {"GET /" + pad + " HTTP/1.1\r\nHost: blocked.test\r\n\r\n", std::nullopt},
      {"GET", std::nullopt},
      {"GETX / HTTP/1.1\r\n", std::nullopt},
      {"", std::nullopt},
      // An empty target.
      {"GET  HTTP/1.1\r\nHost: e.test\r\n\r\n", "e.test"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Url(c.payload), c.url) << c.payload.substr(0, 60);
  }
}

// Every length from 0 to 1500 of a request cut short: nothing is judged
// until the request line has ended, the path form until the Host line has,
// and the bytes after the window change nothing.
TEST(BuildRequestUrl, EveryLengthOfATruncatedRequest) {
  const std::string head = "GET /page HTTP/1.1\r\n";
  const std::string hostLine = "Host: web.a.b\r\n";
  std::string request = head + hostLine + "Accept: */*\r\n";
  request += std::string(1500 - request.size(), 'z');
  for (size_t n = 0; n <= request.size(); ++n) {
    const std::optional<std::string> url = Url(request.substr(0, n));
    std::optional<std::string> want;
    if (n >= head.size() + hostLine.size()) {
      want = "web.a.b/page";
    } else if (n >= head.size()) {
      want = "/page";
    }
    ASSERT_EQ(url, want) << n;
  }
}

TEST(BuildRequestUrl, WildcardForm) {
  EXPECT_EQ(WildcardForm("web.a.b/x"), "*.a.b/x");
  EXPECT_EQ(WildcardForm(".a"), "*.a");
  EXPECT_EQ(WildcardForm("localhost/x"), "");
}

class JudgeUrlTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kHost1 = 0xC000020A, kHost2 = 0xC000020B;
  const WeekSlot now{3, 30}, later{3, 31};

  void SetUp() override {
    Schedule always, active;
    always.name = "always";
    always.cells.fill(1);
    active.name = "now";
    active.cells[static_cast<size_t>(now.day * 48 + now.halfHour)] = 1;
    src_.schedules = {always, active};
    src_.urlLists = {{"blocked", "", {"blocked.test"}}, {"wild", "", {"*.wild.test"}}, {"ok", "", {"ok.test/"}}};
    console::UserGroup a;
    a.name = "A";
    a.ranges = {{kHost1, kHost1}};
    a.urlDefault = 1;
    a.urlRules = {{"ok", "now", "", 1},         // allows ok.test/ while "now" is active
                  {"blocked", "always", "", 0},
                  {"wild", "always", "", 0},
                  {"ok", "always", "", 0}};     // then refuses it
    console::UserGroup everyone;
    everyone.name = "everyone";
    everyone.urlDefault = 0;
    everyone.urlRules = {{"ok", "always", "", 1}};
    src_.users.groups = {a, everyone};
  }

  std::optional<UrlVerdict> Judge(uint32_t host, const std::string& url, WeekSlot slot) {
    policy::AccessPolicy p(src_);
    return JudgeUrl(p, host, url, slot);
  }

  policy::PolicySources src_;
};

TEST_F(JudgeUrlTest, FirstRuleInForceThatMatchesDecides) {
  struct Case {
    uint32_t host;
    std::string url;
    WeekSlot slot;
    UrlVerdict verdict;
  };
  const Case cases[] = {
      {kHost1, "blocked.test/", now, kUrlReject},
      {kHost1, "blocked.test.example/", now, kUrlReject},  // a prefix of the text
      {kHost1, "www.blocked.test/", now, kUrlPass},        // not a prefix; no wildcard for this list
      {kHost1, "x.wild.test/", now, kUrlReject},           // "*.wild.test/" by the wildcard try
      {kHost1, "a.b.wild.test/", now, kUrlPass},           // the try cuts at the first '.' only
      {kHost1, "wild.test/", now, kUrlPass},
      {kHost1, "ok.test/", now, kUrlPass},     // the first rule is in force
      {kHost1, "ok.test/", later, kUrlReject}, // it is not: the last rule refuses
      {kHost1, "other.test/", now, kUrlPass},  // urlDefault
      {kHost2, "ok.test/", now, kUrlPass},
      {kHost2, "blocked.test/", now, kUrlReject},  // everyone's urlDefault
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Judge(c.host, c.url, c.slot), c.verdict) << c.url << " slot " << c.slot.halfHour;
  }
}

TEST_F(JudgeUrlTest, WithoutGroupsNothingIsJudged) {
  src_.users.groups.clear();
  EXPECT_EQ(Judge(kHost1, "blocked.test/", now), std::nullopt);
}

}  // namespace
}  // namespace zr::nat
