/*
 * Stands in for the netfilter queue capture in tests. Injected packets wait in order, and Receive
 * hands up to batchSize of them to the sink, recording each verdict with its queue and id, and
 * never waits. Open and Close only record the bound queues and options.
 */
#include "platform/queue/fake_queue_capture.h"

#include <algorithm>

namespace zr {

uint32_t FakeQueueCapture::Inject(Packet packet) {
  // Ids rise by one per injection, so a test can match recorded verdicts against Inject's return
  // value.
  uint32_t id = nextId_++;
  waiting_.emplace_back(id, std::move(packet));
  return id;
}

Status FakeQueueCapture::Open(std::span<const uint16_t> queues, const QueueOptions& options) {
  if (openFailure) return *openFailure;
  boundQueues.assign(queues.begin(), queues.end());
  openedWith = options;
  open_ = true;
  return {};
}

void FakeQueueCapture::Close() {
  open_ = false;
  boundQueues.clear();
}

Result<int> FakeQueueCapture::Receive(CaptureSink& sink, int /*timeoutMs*/) {
  ++receives;
  if (!open_) return MakeError(EBADF, "queue capture not open");
  if (receiveFailure) {
    Error e = *receiveFailure;
    // Reset here, so the error comes back from one Receive only.
    receiveFailure.reset();
    return e;
  }
  int handled = 0;
  while (!waiting_.empty() && static_cast<uint32_t>(handled) < batchSize) {
    auto [id, p] = std::move(waiting_.front());
    // The packet is popped before the queue check, so a packet of an unbound queue is discarded
    // and not kept for a later Open.
    waiting_.pop_front();
    // A packet for a queue nobody bound would never reach this socket.
    if (std::find(boundQueues.begin(), boundQueues.end(), p.queue) == boundQueues.end()) continue;
    CapturedPacket c;
    c.queue = p.queue;
    c.packetId = id;
    c.inIfindex = p.inIfindex;
    c.hwProtocol = p.hwProtocol;
    c.hasSourceMac = p.sourceMac.has_value();
    if (p.sourceMac) c.sourceMac = *p.sourceMac;
    c.payload = p.payload;
    // Zero means the payload length: a 100-byte payload with wireLength 1500 counts as truncated,
    // and with 0 it does not.
    c.wireLength = p.wireLength ? p.wireLength : static_cast<uint32_t>(p.payload.size());
    // Only a queue bound for aggregates says anything of them.
    if (std::find(openedWith.aggregateQueues.begin(), openedWith.aggregateQueues.end(), p.queue) !=
        openedWith.aggregateQueues.end()) {
      c.checksumPartial = p.checksumPartial;
      c.aggregate = p.aggregate;
    }
    ++counters.packets;
    if (c.Truncated()) ++counters.truncated;
    verdicts.push_back({c.queue, id, sink.OnPacket(c)});
    ++handled;
  }
  return handled;
}

Result<QueueKernelStats> FakeQueueCapture::KernelStats(uint16_t queue) const {
  for (const QueueKernelStats& s : kernelStats)
    if (s.queue == queue) return s;
  return MakeError(ENOENT, "queue not bound");
}

}  // namespace zr
