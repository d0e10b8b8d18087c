/*
 * A Packet for tests. Every library call goes through Record: under the mutex it takes the result
 * set for that name (1 by default), copies `answer` and appends the call. It then decides outside
 * the lock. Calls that pass a record copy its bytes and decode the adapter from them. The rule-hit
 * callback is kept only when its registration answers nonzero. Report hands reports to a copy of
 * the callback taken under the lock, just as the library's reader would.
 */
#include "firewall/fake_packet.h"

namespace zr::fw {

uint32_t FakePacket::Record(PacketCall call) {
  std::function<uint32_t(const PacketCall&)> decide;
  uint32_t result = 1;
  {
    std::lock_guard lock(mutex_);
    auto it = results_.find(call.name);
    if (it != results_.end()) result = it->second;
    decide = answer;
    calls_.push_back(call);
  }
  // A set `answer` overrides both the per-name result and the default. It runs outside the lock,
  // so it may call Calls or SetResult without deadlocking on the mutex.
  return decide ? decide(call) : result;
}

uint32_t FakePacket::FwInitialize(uint32_t reserved) { return Record({"FwInitialize", 0, reserved, {}}); }
uint32_t FakePacket::FwExitInitialize(uint32_t reserved) { return Record({"FwExitInitialize", 0, reserved, {}}); }

uint32_t FakePacket::PacketSetReadFwLogPacketCallback(RuleHitCallback callback, uint32_t reserved) {
  bool set = static_cast<bool>(callback);
  // The value records whether a callback was given, not the callback itself.
  uint32_t result = Record({"PacketSetReadFwLogPacketCallback", 0, set ? 1u : 0u, {}});
  // With the result set to 0, the registration fails and HasCallback stays false.
  if (result != 0) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
  }
  return result;
}

uint32_t FakePacket::SetFwReadLogTimeOut(uint32_t ms) { return Record({"SetFwReadLogTimeOut", 0, ms, {}}); }
uint32_t FakePacket::SetNewQosRuleFlag(uint32_t flag) { return Record({"SetNewQosRuleFlag", 0, flag, {}}); }

uint32_t FakePacket::ClearFwRuleTable(uint32_t adapter, uint8_t which) {
  return Record({"ClearFwRuleTable", adapter, which, {}});
}

uint32_t FakePacket::SetFwRuleTable(std::span<const uint8_t> table) {
  // An undecodable table is still recorded with its bytes, under adapter 0 and kind 0.
  auto decoded = DecodeRuleTable(table);
  return Record({"SetFwRuleTable", decoded ? decoded->adapter : 0, decoded ? decoded->kind : 0u,
                 std::vector<uint8_t>(table.begin(), table.end())});
}

std::optional<std::span<const uint8_t>> FakePacket::PacketGetLowerAdapterInfo() {
  // The recorded result is ignored. Only SetAdapterListFails decides whether a list comes back.
  Record({"PacketGetLowerAdapterInfo", 0, 0, {}});
  std::lock_guard lock(mutex_);
  if (adapterListFails_) return std::nullopt;
  // The list is encoded again on each call into a member. The returned span points into that
  // member and holds only until the next call.
  adapterList_ = EncodeAdapterList(adapters_);
  return std::span<const uint8_t>(adapterList_);
}

uint32_t FakePacket::SetAdapterIPAddress(std::span<const uint8_t, kAddressRecordSize> record) {
  return Record({"SetAdapterIPAddress", DecodeAddressRecord(record).adapter, 0,
                 std::vector<uint8_t>(record.begin(), record.end())});
}

uint32_t FakePacket::ClearServiceRule() { return Record({"ClearServiceRule", 0, 0, {}}); }

uint32_t FakePacket::SetQOSProrate(std::span<const uint8_t, kProrateBlockSize> block) {
  return Record({"SetQOSProrate", DecodeProrateBlock(block).adapter, 0,
                 std::vector<uint8_t>(block.begin(), block.end())});
}

uint32_t FakePacket::SetQosServiceRule(std::span<const uint8_t, kQosRuleListSize> list) {
  return Record({"SetQosServiceRule", DecodeQosRuleList(list).adapter, 0,
                 std::vector<uint8_t>(list.begin(), list.end())});
}

void FakePacket::BeginRuleUpdate() { Record({"BeginRuleUpdate", 0, 0, {}}); }
void FakePacket::EndRuleUpdate() { Record({"EndRuleUpdate", 0, 0, {}}); }
void FakePacket::BeginQosUpdate() { Record({"BeginQosUpdate", 0, 0, {}}); }
void FakePacket::EndQosUpdate(bool complete) { Record({"EndQosUpdate", 0, complete ? 1u : 0u, {}}); }

void FakePacket::SetResult(const std::string& name, uint32_t result) {
  std::lock_guard lock(mutex_);
  results_[name] = result;
}

void FakePacket::SetAdapters(std::vector<AdapterEntry> adapters) {
  std::lock_guard lock(mutex_);
  adapters_ = std::move(adapters);
}

void FakePacket::SetAdapterListFails(bool fails) {
  std::lock_guard lock(mutex_);
  adapterListFails_ = fails;
}

// A copy, so the test can read the calls while the firewall's thread keeps recording.
std::vector<PacketCall> FakePacket::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<PacketCall> FakePacket::CallsOf(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<PacketCall> out;
  for (const auto& c : calls_)
    if (c.name == name) out.push_back(c);
  return out;
}

std::vector<std::string> FakePacket::Names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.name);
  return out;
}

void FakePacket::ClearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::optional<uint32_t> FakePacket::Report(std::span<const uint8_t> reports) {
  RuleHitCallback callback;
  {
    std::lock_guard lock(mutex_);
    callback = callback_;
  }
  // Without a registered callback, Report answers nullopt rather than 0.
  if (!callback) return std::nullopt;
  return callback(reports);
}

bool FakePacket::HasCallback() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(callback_);
}

}  // namespace zr::fw
