/*
 * Holds the test doubles. FakeDriverLink counts its calls and returns results set by the test. It
 * records every frame, rule table and address record it is given, and hands out queued batches
 * under a mutex so that a read thread can pull them. FakePacketThreads runs two threads that only
 * sleep until the shared running flag is no longer 1, and Join waits for them.
 */
#include "nat/core/fake_driver_link.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "nat/core/NatStrings.h"

namespace zr::nat {

bool FakeDriverLink::Open() {
  ++opens;
  return openResult;
}

bool FakeDriverLink::Reopen() {
  ++reopens;
  return reopenResult;
}

int FakeDriverLink::LoadConfig() {
  ++loadConfigs;
  // A preset result skips every check, so a test can force any outcome without setting up
  // adapters.
  if (loadConfigResult) return *loadConfigResult;
  int code = ReadConsoleSettings();
  if (code != 0) return code;
  // The LAN adapter is looked up by the device name read from the console settings; with no
  // adapters set, this lookup fails.
  auto lan = std::find_if(adapters.begin(), adapters.end(), [&](const Adapter& a) { return a.name == lanDeviceName_; });
  if (lan == adapters.end()) {
    LogNatString(kStrLanAdapterConfig);
    // The returned code is the same string id that was logged.
    return kStrLanAdapterConfig;
  }
  if (std::find(lan->addresses.begin(), lan->addresses.end(), lanIp_) == lan->addresses.end()) {
    LogNatString(kStrLanAddressInvalid);
    return kStrLanAddressInvalid;
  }
  return 0;
}

int FakeDriverLink::BindAdapters() {
  ++binds;
  return bindResult;
}

int FakeDriverLink::CheckLines() {
  ++checks;
  return checkResult;
}

bool FakeDriverLink::SendToLine(PacketRecord& record, int line) {
  if (line < 0 || line >= kMaxLines || !LineUsable(line)) return false;
  // Rewrites the adapter and both MAC addresses, as a real send to the line would, before copying
  // the frame.
  record.SetAdapter(bindings_.lineAdapter[line]);
  std::memcpy(record.EthDst(), bindings_.gatewayMac[line].data(), 6);
  std::memcpy(record.EthSrc(), bindings_.lineMac[line].data(), 6);
  sent.push_back({line, record.Adapter(), record.Flag(),
                  std::vector<uint8_t>(record.Frame(), record.Frame() + record.FrameLength()), record.Offload(),
                  record.SegmentSize()});
  traffic_.bytesSent += record.FrameLength();
  return true;
}

bool FakeDriverLink::SendToLan(PacketRecord& record) {
  // Recorded as line -1, with the record's adapter and MACs left unchanged.
  sent.push_back({-1, record.Adapter(), record.Flag(),
                  std::vector<uint8_t>(record.Frame(), record.Frame() + record.FrameLength()), record.Offload(),
                  record.SegmentSize()});
  traffic_.bytesSent += record.FrameLength();
  return true;
}

void FakeDriverLink::QueueBatch(std::vector<uint8_t> batch) {
  std::lock_guard lock(batches_->mu);
  batches_->queued.push_back(std::move(batch));
}

Result<size_t> FakeDriverLink::ReadBatch(std::span<uint8_t> batch, int /*timeoutMs*/) {
  std::lock_guard lock(batches_->mu);
  ++reads;
  auto& queued = batches_->queued;
  if (queued.empty()) {
    // An empty queue returns 0 bytes and, when the flag is set, clears it so the read loop ends.
    if (stopWhenDrained) stopWhenDrained->store(0);
    return size_t{0};
  }
  std::vector<uint8_t> next = std::move(queued.front());
  queued.pop_front();
  // A batch longer than the caller's buffer is cut to fit.
  size_t n = std::min(next.size(), batch.size());
  std::memcpy(batch.data(), next.data(), n);
  return n;
}

bool FakeDriverLink::LoadRuleTable(std::span<const uint8_t> table) {
  ruleTables.emplace_back(table.begin(), table.end());
  return true;
}

bool FakeDriverLink::SetAdapterAddresses(uint32_t adapter, const std::array<uint32_t, 6>& addresses) {
  addressRecords.emplace_back(adapter, addresses);
  return true;
}

bool FakePacketThreads::Start() {
  ++starts;
  if (!startResult) return false;
  for (int i = 0; i < 2; ++i) {
    // Each thread polls the shared flag every millisecond and exits once it is no longer 1.
    threads_.emplace_back([this] {
      while (threadsRunning_.load() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  return true;
}

void FakePacketThreads::Join() {
  // Counts a join only when threads were started, so the destructor's Join after an explicit Join
  // adds nothing.
  if (threads_.empty()) return;
  ++joins;
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace zr::nat
