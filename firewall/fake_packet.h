// A packet library that records every call, with its arguments and the
// record it was given, and answers what the test set. Tests of the whole
// firewall read the calls back; a test may run the firewall's main thread
// while it looks, so the recording takes a lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "firewall/Packet.h"

namespace zr::fw {

struct PacketCall {
  std::string name;            // "SetFwRuleTable", "ClearFwRuleTable", ...
  uint32_t adapter = 0;        // the adapter a call names (0 when none)
  uint32_t value = 0;          // the plain argument (reserved, ms, flag, which)
  std::vector<uint8_t> bytes;  // the record passed, copied
};

class FakePacket final : public Packet {
 public:
  uint32_t FwInitialize(uint32_t reserved) override;
  uint32_t FwExitInitialize(uint32_t reserved) override;
  uint32_t PacketSetReadFwLogPacketCallback(RuleHitCallback callback, uint32_t reserved) override;
  uint32_t SetFwReadLogTimeOut(uint32_t milliseconds) override;
  uint32_t SetNewQosRuleFlag(uint32_t flag) override;
  uint32_t ClearFwRuleTable(uint32_t adapter, uint8_t which) override;
  uint32_t SetFwRuleTable(std::span<const uint8_t> table) override;
  std::optional<std::span<const uint8_t>> PacketGetLowerAdapterInfo() override;
  uint32_t SetAdapterIPAddress(std::span<const uint8_t, kAddressRecordSize> record) override;
  uint32_t ClearServiceRule() override;
  uint32_t SetQOSProrate(std::span<const uint8_t, kProrateBlockSize> block) override;
  uint32_t SetQosServiceRule(std::span<const uint8_t, kQosRuleListSize> list) override;
  void BeginRuleUpdate() override;
  void EndRuleUpdate() override;
  // Recorded with value 1 when the load was complete.
  void BeginQosUpdate() override;
  void EndQosUpdate(bool complete) override;

  // What the library answers: by default 1 for every call. A name set here
  // answers its value; `answer`, when set, decides per call (0 = failure).
  void SetResult(const std::string& name, uint32_t result);
  std::function<uint32_t(const PacketCall& call)> answer;
  // The adapter list PacketGetLowerAdapterInfo gives (nullopt while
  // adapterListFails).
  void SetAdapters(std::vector<AdapterEntry> adapters);
  void SetAdapterListFails(bool fails);

  // The calls so far, in order; ClearCalls forgets them.
  std::vector<PacketCall> Calls() const;
  std::vector<PacketCall> CallsOf(const std::string& name) const;
  std::vector<std::string> Names() const;
  void ClearCalls();

  // Hands reports to the registered callback as the library's reader would;
  // nullopt when none is registered.
  std::optional<uint32_t> Report(std::span<const uint8_t> reports);
  bool HasCallback() const;

 private:
  uint32_t Record(PacketCall call);

  mutable std::mutex mutex_;
  std::vector<PacketCall> calls_;
  std::map<std::string, uint32_t> results_;
  std::vector<AdapterEntry> adapters_;
  bool adapterListFails_ = false;
  std::vector<uint8_t> adapterList_;
  RuleHitCallback callback_;
};

}  // namespace zr::fw
