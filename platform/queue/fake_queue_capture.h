// A queue capture that replays packets a test put in, and remembers the
// verdicts it got back.
#pragma once

#include <deque>
#include <optional>

#include "platform/queue/QueueCapture.h"

namespace zr {

class FakeQueueCapture final : public QueueCapture {
 public:
  struct Packet {
    uint16_t queue = kQueueSessions;
    uint32_t inIfindex = 0;
    std::optional<std::array<uint8_t, 6>> sourceMac;
    std::vector<uint8_t> payload;  // IPv4 packet
    uint32_t wireLength = 0;       // 0: payload.size()
    uint16_t hwProtocol = 0x0800;
    bool checksumPartial = false;
    bool aggregate = false;
  };
  struct Given {
    uint16_t queue;
    uint32_t packetId;
    Verdict verdict;
  };

  // Queues a packet for the next Receive; returns its packet id (1, 2, ...).
  uint32_t Inject(Packet packet);
  // The verdicts given so far, in order.
  std::vector<Given> verdicts;

  std::optional<Error> openFailure;
  std::optional<Error> receiveFailure;  // returned once by the next Receive
  // Packets handed per Receive (like the batch size).
  uint32_t batchSize = 64;
  CaptureCounters counters;
  std::vector<QueueKernelStats> kernelStats;
  std::vector<uint16_t> boundQueues;
  QueueOptions openedWith;
  int receives = 0;

  Status Open(std::span<const uint16_t> queues, const QueueOptions& options) override;
  void Close() override;
  bool IsOpen() const override { return open_; }
  int Fd() const override { return -1; }
  Result<int> Receive(CaptureSink& sink, int timeoutMs) override;
  CaptureCounters Counters() const override { return counters; }
  Result<QueueKernelStats> KernelStats(uint16_t queue) const override;

  size_t Waiting() const { return waiting_.size(); }

 private:
  bool open_ = false;
  uint32_t nextId_ = 1;
  std::deque<std::pair<uint32_t, Packet>> waiting_;
};

}  // namespace zr
