// Translation handlers that only remember what they were called with.
#pragma once

#include <string>
#include <vector>

#include "nat/core/PacketHandlers.h"

namespace zr::nat::test {

// Test double for PacketHandlers: every packet handler appends a Call and returns 0, and the run
// hooks copy this object's public fields into the rules they are handed. A test therefore sets
// portMapRules, dnsRule, beginResult and occupancy before the run starts, and reads calls, sweeps,
// flushed and the counters afterwards.
class RecordingHandlers final : public PacketHandlers {
 public:
  // One handler call: the handler's name, a copy of the PacketInfo as it stood at the call, and
  // the record's adapter.
  struct Call {
    std::string handler;
    PacketInfo info;
    uint32_t adapter;
  };

  // Counts the start and fills the caller's rules from portMapRules and dnsRule; a test sets
  // beginResult to false to make the start fail.
  bool BeginRun(DriverRuleArrays& rules) override {
    ++begins;
    rules.arrays = portMapRules;
    rules.dnsRule = dnsRule;
    return beginResult;
  }
  void EndRun() override { ++ends; }
  // Hands out the same rules as BeginRun, so rules changed between runs reach the caller only
  // through a reload.
  void ReloadRules(DriverRuleArrays& rules) override {
    ++reloads;
    rules.arrays = portMapRules;
    rules.dnsRule = dnsRule;
  }

  int OutboundIcmp(PacketRecord& r, PacketInfo& i) override { return Note("OutboundIcmp", r, i); }
  int OutboundTcp(PacketRecord& r, PacketInfo& i) override { return Note("OutboundTcp", r, i); }
  int OutboundUdp(PacketRecord& r, PacketInfo& i) override { return Note("OutboundUdp", r, i); }
  int DnatReplyTcp(PacketRecord& r, PacketInfo& i) override { return Note("DnatReplyTcp", r, i); }
  int DnatReplyUdp(PacketRecord& r, PacketInfo& i) override { return Note("DnatReplyUdp", r, i); }
  int InboundIcmp(PacketRecord& r, PacketInfo& i) override { return Note("InboundIcmp", r, i); }
  int InboundTcp(PacketRecord& r, PacketInfo& i) override { return Note("InboundTcp", r, i); }
  int InboundUdp(PacketRecord& r, PacketInfo& i) override { return Note("InboundUdp", r, i); }
  int DnatInboundTcp(PacketRecord& r, PacketInfo& i) override { return Note("DnatInboundTcp", r, i); }
  int DnatInboundUdp(PacketRecord& r, PacketInfo& i) override { return Note("DnatInboundUdp", r, i); }

  void SweepIdle(uint32_t now) override { sweeps.push_back(now); }
  void FlushLineSessions(int line) override { flushed.push_back(line); }
  // Stays null unless a test points occupancy at a table.
  const SessionOccupancy* Occupancy() const override { return occupancy; }

  std::vector<Call> calls;
  std::vector<uint32_t> sweeps;
  std::vector<int> flushed;
  std::array<std::vector<CaptureRule>, 4> portMapRules;
  uint8_t dnsRule = 0;
  bool beginResult = true;
  const SessionOccupancy* occupancy = nullptr;
  int begins = 0, ends = 0, reloads = 0;

 private:
  // Reads the adapter from the record at call time; the fixed 0 is what every packet handler here
  // returns.
  int Note(const char* name, PacketRecord& r, PacketInfo& i) {
    calls.push_back({name, i, r.Adapter()});
    return 0;
  }
};

}  // namespace zr::nat::test
