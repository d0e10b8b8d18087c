/*
 * Turns the first segment of a web request into a URL text and judges it by the URL rules of the
 * sender's group. FilterUrl checks the policy and the web port, builds the text into the reused
 * url_ with BuildRequestUrl, asks JudgeUrl for the verdict, then fills the reused record_ for the
 * log file and the report sink. The byte helpers read only inside the 1024-byte window.
 */
#include "nat/translate/UrlFilter.h"

#include <algorithm>
#include <cstring>

#include "nat/core/NatSettings.h"
#include "nat/translate/UrlLog.h"

namespace zr::nat {

namespace {

uint8_t Lower(uint8_t b) { return b >= 'A' && b <= 'Z' ? static_cast<uint8_t>(b + ('a' - 'A')) : b; }

// Bytes at..at+literal.size() of w equal the literal, letters in any case.
bool MatchesAt(std::span<const uint8_t> w, size_t at, std::string_view literal) {
  // The first test keeps the subtraction from wrapping when at lies past the end of w.
  if (at > w.size() || w.size() - at < literal.size()) return false;
  for (size_t k = 0; k < literal.size(); ++k) {
    if (Lower(w[at + k]) != Lower(static_cast<uint8_t>(literal[k]))) return false;
  }
  return true;
}

// Appends the lower-cased bytes, without a leading "http://" when they
// are at least 7 long.
void AppendLowerWithoutScheme(std::string& out, std::span<const uint8_t> bytes) {
  const size_t at = out.size();
  out.resize(at + bytes.size());
  std::transform(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at),
                 [](uint8_t b) { return static_cast<char>(Lower(b)); });
  if (bytes.size() >= 7 && out.compare(at, 7, "http://") == 0) out.erase(at, 7);
}

std::span<const uint8_t> AtMost(std::span<const uint8_t> bytes, size_t limit) {
  return bytes.first(std::min(bytes.size(), limit));
}

}  // namespace

std::optional<std::string> BuildRequestUrl(std::span<const uint8_t> payload) {
  std::string url;
  if (!BuildRequestUrl(payload, url)) return std::nullopt;
  return url;
}

bool BuildRequestUrl(std::span<const uint8_t> payload, std::string& url) {
  url.clear();
  if (!LooksLikeGet(payload)) return false;
  const std::span<const uint8_t> w = AtMost(payload, kUrlWindow);
  const size_t n = w.size();

  // The request line ends at the first " HTTP/1.1" CR LF.
  size_t i = 4;
  while (i < n && !(w[i] == ' ' && MatchesAt(w, i + 1, "HTTP/1.1\r\n"))) ++i;
  // With no " HTTP/1.1" CR LF in the window, this is not a request the filter reads. For "GET /x
  // HTTP/1.1\r\n", i stops at 6 and the target is bytes 4..5, "/x".
  if (i >= n) return false;
  const std::span<const uint8_t> target = AtMost(w.subspan(4, i - 4), kUrlPartLimit);

  // "host: " anywhere after the request line; its value ends at the first
  // CR LF within reach.
  std::optional<std::span<const uint8_t>> host;
  // The search starts after the 11 bytes of " HTTP/1.1" CR LF. Only the first "host: " found is
  // used; when its value has no CR LF within kHostValueReach bytes, the search ends without a
  // host.
  for (size_t j = i + 11; j + 6 < n; ++j) {
    if (!MatchesAt(w, j, "host: ")) continue;
    const size_t s = j + 6;
    const size_t end = std::min(n, s + kHostValueReach);
    for (size_t k = s; k < end; ++k) {
      if (w[k] == '\r' && k + 1 < n && w[k + 1] == '\n') {
        host = w.subspan(s, k - s);
        break;
      }
    }
    break;
  }

  if (!host) {
    AppendLowerWithoutScheme(url, target);
    return true;
  }
  // A host value under two bytes is dropped, and the text is then the target alone as sent,
  // neither lower-cased nor stripped of a scheme.
  if (host->size() >= 2) AppendLowerWithoutScheme(url, AtMost(*host, kUrlPartLimit));
  url.append(reinterpret_cast<const char*>(target.data()), target.size());
  return true;
}

std::string WildcardForm(std::string_view url) {
  // The form starts at the first '.', wherever it lies: "localhost/a.html" gives "*.html".
  const size_t dot = url.find('.');
  if (dot == std::string_view::npos) return {};
  std::string form = "*";
  form.append(url.substr(dot));
  return form;
}

std::optional<UrlVerdict> JudgeUrl(const policy::AccessPolicy& policy, uint32_t source, std::string_view url,
                                   WeekSlot slot) {
  if (policy.GroupCount() == 0) return std::nullopt;
  const policy::AccessGroup& group = policy.Group(policy.FindAccessGroup(source));
  // Built once, tried against every rule's list; a URL text is at most
  // two copies of kUrlPartLimit long, so the form fits beside it.
  char buffer[2 * kUrlPartLimit + 2];
  std::string_view wildcard;
  const size_t dot = url.find('.');
  // The size test keeps the '*' plus the tail within buffer's 802 bytes. A longer tail leaves
  // wildcard empty, and only the text itself is matched.
  if (policy.UrlWildcard() && dot != std::string_view::npos && url.size() - dot < sizeof buffer) {
    buffer[0] = '*';
    std::memcpy(buffer + 1, url.data() + dot, url.size() - dot);
    wildcard = std::string_view(buffer, url.size() - dot + 1);
  }
  for (const policy::AccessRuleRef& rule : group.urlRules) {
    if (!policy.Schedules().IsActive(rule.schedule, slot)) continue;
    const policy::UrlPatternTree& list = policy.UrlList(rule.target);
    if (list.MatchUrl(url) || (!wildcard.empty() && list.MatchUrl(wildcard))) {
      return rule.allow != 0 ? kUrlPass : kUrlReject;
    }
  }
  return group.urlDefault != 0 ? kUrlPass : kUrlReject;
}

UrlFilter::UrlFilter(policy::PolicyStore& store, UrlLog& log, const ScheduleClock& schedule)
    : store_(store), log_(log), schedule_(schedule) {}

UrlVerdict UrlFilter::FilterUrl(std::span<const uint8_t> payload, const PacketInfo& info, std::string* url) {
  const policy::AccessPolicy* policy = store_.Current();
  if (policy == nullptr || !store_.WebPorts().Contains(info.dstPort)) return kUrlPass;
  const WeekSlot slot{schedule_.day.load(std::memory_order_relaxed), schedule_.halfHour.load(std::memory_order_relaxed)};

  console::UrlReport& record = record_;
  // There are two half-hour slots per hour: slot 29 covers 14:30 to 15:00 and gives hour 14.
  record.hour = static_cast<uint8_t>(slot.halfHour / 2);
  record.minute = static_cast<uint8_t>(schedule_.minute.load(std::memory_order_relaxed));
  record.second = static_cast<uint8_t>(schedule_.second.load(std::memory_order_relaxed));
  record.host = info.srcIp;
  record.verdict = 0;

  // A segment that is no readable GET passes here with nothing logged or reported.
  if (!BuildRequestUrl(payload, url_)) return kUrlPass;
  if (url) *url = url_;
  record.urlLength = static_cast<uint16_t>(std::min<size_t>(url_.size(), 0xFFFF));
  // The log and the report see at most kUrlTextWidth - 1 characters, while urlLength keeps the
  // full size up to 65535.
  record.url.assign(url_, 0, console::report::kUrlTextWidth - 1);

  const std::optional<UrlVerdict> verdict = JudgeUrl(*policy, info.srcIp, url_, slot);
  // Without groups no rule applies: nothing is recorded either.
  if (!verdict) return kUrlPass;
  record.verdict = *verdict == kUrlPass ? 1 : 0;
  if (policy->Switches().urlLog != 0) log_.WriteLogTofile(record);
  // Reporting needs both the flag set by SetUrlReport and a sink from the store; if either is
  // missing, the report is skipped and the verdict stays the same.
  if (UrlReport()) {
    if (LogSink* sink = store_.ReportSink()) {
      const console::ReportBytes bytes = console::EncodeReport(record);
      sink->Send(bytes.data(), bytes.size());
    }
  }
  return *verdict;
}

}  // namespace zr::nat
