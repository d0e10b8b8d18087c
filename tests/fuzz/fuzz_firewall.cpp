// Feeds the firewall's readers with whatever the fuzzer makes of them. The
// first byte picks the reader:
//   0  a rule file (bit 0x80 of the first byte: the digest is filled in
//      first, so the records are reached); what loads is put in force at
//      one half hour and compiled into nftables commands
//   1  the console channel: a run of arrivals (length byte, bytes) into the
//      2048-byte receive ring, one frame header taken per arrival
//   2  rule hits: a prefix (length byte, text) and a packet from NFLOG,
//      then the rest handed to the rule-hit callback as reports
//
// What must hold whatever the input: nothing read or written past a buffer
// (the sanitizers watch), the ring behaves as a plain queue of at most 2047
// bytes, every rule table decodes back to the entries it was made of, and
// every report is 20 bytes that decode to what was parsed.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "console/FilterRuleFile.h"
#include "firewall/CommandChannel.h"
#include "firewall/ErrorLog.h"
#include "firewall/FilterRules.h"
#include "firewall/NftRuleText.h"
#include "firewall/RuleHitLog.h"
#include "platform/clock/fake_clock.h"

using namespace zr;
using namespace zr::fw;

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

void RuleFile(const uint8_t* data, size_t size, bool fillDigest) {
  std::vector<uint8_t> bytes(data, data + size);
  if (fillDigest && bytes.size() >= 57) {
    std::string digest = console::FilterDigest(bytes);
    std::memcpy(bytes.data() + 24, digest.data(), digest.size());
    bytes[56] = 0;
  }
  RuleFileContent content;
  if (LoadRuleFileBytes(bytes, content, true) != kRuleFileOk) return;
  console::Schedule some;
  some.name = "office";
  for (size_t i = 0; i < some.cells.size(); i += 3) some.cells[i] = 1;
  RuleSelection selection = SelectRules(content.rules, {some}, WeekSlot{2, 21});
  NftNames names;
  for (int t = 0; t < kTableCount; ++t) {
    uint8_t kind = static_cast<uint8_t>(t % kKinds);
    auto table = MakeRuleTable(kind, selection.entries[t]);
    auto decoded = DecodeRuleTable(table);
    Check(decoded && decoded->entries == selection.entries[t]);
    std::string chain = ChainNameFor(kind, selection.entries[t]);
    std::string text = ChainCommands(names, chain, kind, selection.entries[t]);
    Check(text.find('\0') == std::string::npos);
    for (const RuleEntry& e : selection.entries[t]) (void)VerdictChainCommands(names, kind, e);
  }
}

void Channel(const uint8_t* data, size_t size) {
  ByteRing ring(CommandChannel::kRingSize);
  std::deque<uint8_t> model;
  size_t at = 0;
  while (at < size) {
    size_t want = data[at++];
    size_t n = std::min(want, size - at);
    uint32_t taken = ring.Write(std::span<const uint8_t>(data + at, n));
    Check(taken == std::min<size_t>(n, CommandChannel::kRingSize - 1 - model.size()));
    model.insert(model.end(), data + at, data + at + taken);
    at += n;
    Check(ring.Fill() == model.size() && ring.Fill() + ring.Free() == CommandChannel::kRingSize - 1);
    auto head = TakeFrameHead(ring);
    Check(head.has_value() == (model.size() >= 6));
    if (head) {
      Check(head->type == model[2] && head->command == model[3]);
      model.erase(model.begin(), model.begin() + 6);
    }
  }
}

struct HitLog {
  HitLog() {
    char dir[] = "/tmp/zr-fuzz-fw-XXXXXX";
    errorLog = std::make_unique<ErrorLog>(mkdtemp(dir), &clock);
    SetProcessErrorLog(errorLog.get());
  }
  FakeClock clock;
  std::unique_ptr<ErrorLog> errorLog;
  RuleMaps maps;
  RuleHitLog log{maps, clock};
};

void Hits(const uint8_t* data, size_t size) {
  static HitLog hitLog;
  if (size == 0) return;
  size_t prefixLength = std::min<size_t>(data[0], size - 1);
  std::string_view prefix(reinterpret_cast<const char*>(data + 1), prefixLength);
  std::span<const uint8_t> rest(data + 1 + prefixLength, size - 1 - prefixLength);
  if (auto report = ParseRuleHit(prefix, rest, 3)) {
    std::array<uint8_t, kRuleHitReportSize> bytes{};
    EncodeRuleHitReport(*report, bytes);
    Check(DecodeRuleHitReport(bytes) == *report);
    (void)hitLog.log.OnRuleHits(bytes);
  }
  hitLog.clock.Advance(700);
  (void)hitLog.log.OnRuleHits(rest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] & 0x7F) {
    case 0:
      RuleFile(data + 1, size - 1, (data[0] & 0x80) != 0);
      break;
    case 1:
      Channel(data + 1, size - 1);
      break;
    case 2:
      Hits(data + 1, size - 1);
      break;
    default:
      break;
  }
  return 0;
}
