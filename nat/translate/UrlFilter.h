// The URL filter: judges the web requests LAN hosts send to the web ports
// by the URL rules of the sender's user group, and records the verdict.
//
// It looks only at the first segment of a request, and only at what that
// segment holds: a GET whose HTTP/1.1 request line ends within the first
// 1024 bytes, and a Host header within them. There is no reassembly; a
// request split before its request line ends, or of another version, is
// not judged. The segment may be of any length (an aggregate larger than
// the line's MTU is judged on its first 1024 bytes like any other).
//
// The URL text is the lower-cased Host value followed by the request
// target as sent ("web.a.b/Index.HTML"), or, without a usable Host, the
// lower-cased target with any "http://" dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "console/ReportDatagram.h"
#include "nat/core/PacketInfo.h"
#include "policy/AccessPolicy.h"

namespace zr::nat {

struct ScheduleClock;
class UrlLog;

// How much of a request the filter reads and copies.
inline constexpr size_t kUrlWindow = 1024;     // bytes of the payload examined
inline constexpr size_t kHostValueReach = 100; // the Host value must end within this
inline constexpr size_t kUrlPartLimit = 400;   // bytes copied of the host and of the target
inline constexpr size_t kShortestRequest = 24; // the caller examines only payloads this long or longer

enum UrlVerdict : int { kUrlReject = 0, kUrlPass = 1 };

// The URL text of a request, or nullopt when the payload is no GET with an
// HTTP/1.1 request line within its first 1024 bytes. Bytes past the end of
// that window never match anything.
std::optional<std::string> BuildRequestUrl(std::span<const uint8_t> payload);
// The same into `url` (its storage is reused), false for no such request.
bool BuildRequestUrl(std::span<const uint8_t> payload, std::string& url);

// Does the payload begin like a request the filter could judge? Reading
// the first four bytes needs no lock, and most segments stop here.
inline bool LooksLikeGet(std::span<const uint8_t> payload) {
  if (payload.size() < 4 || payload[3] != ' ') return false;
  return (payload[0] | 0x20) == 'g' && (payload[1] | 0x20) == 'e' && (payload[2] | 0x20) == 't';
}

// The verdict of the group that holds `source` on a URL text: its URL
// rules in order, each in force only while its schedule is active in
// `slot`, the first whose list matches the text -- or, when some list has
// a "*." pattern and the text holds a '.', its wildcard form -- decides;
// else the group's urlDefault. nullopt without any group (no rules apply).
std::optional<UrlVerdict> JudgeUrl(const policy::AccessPolicy& policy, uint32_t source, std::string_view url,
                                   WeekSlot slot);

// "web.a.b/x" is tried as "*.a.b/x"; "" for a text without a '.'.
std::string WildcardForm(std::string_view url);

class UrlFilter {
 public:
  UrlFilter(policy::PolicyStore& store, UrlLog& log, const ScheduleClock& schedule);

  // FilterUrl: the caller holds PolicyLock (the tables, the report socket
  // and the log stay as they are while a request is judged). Passes
  // without a record a segment to a port that is no web port, one that is
  // no request the filter reads, and every request while no group exists;
  // otherwise the verdict is logged (while the policy's urlLog is set) and
  // reported (while reports are on). `url` receives the URL text.
  UrlVerdict FilterUrl(std::span<const uint8_t> payload, const PacketInfo& info, std::string* url = nullptr);

  // Console commands 6 and 7; read by the packet handle thread.
  void SetUrlReport(bool on) { urlReport_.store(on, std::memory_order_relaxed); }
  bool UrlReport() const { return urlReport_.load(std::memory_order_relaxed); }

 private:
  policy::PolicyStore& store_;
  UrlLog& log_;
  const ScheduleClock& schedule_;
  std::atomic<bool> urlReport_{false};
  // The request being judged; kept so that their storage is reused.
  std::string url_;
  console::UrlReport record_;
};

}  // namespace zr::nat
