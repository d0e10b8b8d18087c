// A driver link without a kernel: adapters and results are set by the test
// (or, in a program built without the packet path, there are none, so the
// configuration stops at the LAN adapter lookup).
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nat/core/DriverLink.h"
#include "nat/core/PacketThreads.h"

namespace zr::nat {

class FakeDriverLink final : public DriverLink {
 public:
  struct Adapter {
    std::string name;
    std::vector<uint32_t> addresses;  // numeric, as in the ini file
  };

  bool Open() override;
  void Close() override { ++closes; }
  bool Reopen() override;
  // The ini steps, then the LAN adapter among `adapters` (103, 112) — or,
  // when set, `loadConfigResult` without reading anything.
  int LoadConfig() override;
  int BindAdapters() override;
  int CheckLines() override;
  // `selectLineResult`, or the configured policy when selectByPolicy is set.
  int SelectLine(int kind) override { return selectByPolicy ? SelectLineByPolicy(kind) : selectLineResult; }
  // Hands out the batches a test queued, one per call.
  Result<size_t> ReadBatch(std::span<uint8_t> batch, int timeoutMs) override;
  bool SendToLine(PacketRecord& record, int line) override;
  bool SendToLan(PacketRecord& record) override;
  void FlushSends() override { ++flushes; }
  bool LoadRuleTable(std::span<const uint8_t> table) override;
  bool SetAdapterAddresses(uint32_t adapter, const std::array<uint32_t, 6>& addresses) override;

  // What went out: the frame bytes and where.
  struct SentFrame {
    int line;  // -1: to the LAN side (SendToLan)
    uint32_t adapter;
    uint32_t flag;
    std::vector<uint8_t> frame;
    uint8_t offload = 0;       // the record's offload state as it was sent
    uint16_t segmentSize = 0;  // and the segment size the translation set
  };
  std::vector<SentFrame> sent;
  std::vector<std::vector<uint8_t>> ruleTables;
  std::vector<std::pair<uint32_t, std::array<uint32_t, 6>>> addressRecords;

  std::vector<Adapter> adapters;
  bool openResult = true;
  bool reopenResult = true;
  std::optional<int> loadConfigResult;
  int bindResult = kUnchanged;
  int checkResult = kUnchanged;
  int selectLineResult = 0;
  bool selectByPolicy = false;

  // What ReadBatch returns next (a batch longer than the buffer is cut).
  void QueueBatch(std::vector<uint8_t> batch);
  int reads = 0;
  int flushes = 0;
  // When set, a ReadBatch that finds no batch left clears this flag (so a
  // read thread under test ends once it has read everything).
  std::atomic<uint32_t>* stopWhenDrained = nullptr;

  int opens = 0, closes = 0, reopens = 0, loadConfigs = 0, binds = 0, checks = 0;

 private:
  struct Batches {
    std::mutex mu;
    std::deque<std::vector<uint8_t>> queued;
  };
  // Shared so that a fake can still be reset by assigning a fresh one.
  std::shared_ptr<Batches> batches_ = std::make_shared<Batches>();
};

// Packet threads that only wait for natThreadsRunning to drop.
class FakePacketThreads final : public PacketThreads {
 public:
  explicit FakePacketThreads(std::atomic<uint32_t>& threadsRunning) : threadsRunning_(threadsRunning) {}
  ~FakePacketThreads() override { Join(); }
  bool Start() override;
  void Join() override;

  bool startResult = true;
  int starts = 0, joins = 0;

 private:
  std::atomic<uint32_t>& threadsRunning_;
  std::vector<std::thread> threads_;
};

}  // namespace zr::nat
