/*
 * Records frames in memory in place of putting them on a link. Bind registers an interface's
 * framing, and Send, Queue and SendOffloaded each pass Check against that binding before a frame
 * is kept. Queue holds frames until an interface's batch fills or Flush runs, and Flush moves them
 * into `sent` in queue order. One mutex guards the bindings, the queue and the counters; Check and
 * Record take no lock and expect the caller to hold it. The public fields sendFailure, offloads
 * and offloadFailure decide which calls fail.
 */
#include "platform/sender/fake_frame_sender.h"

#include <algorithm>

namespace zr {

Result<LinkFraming> FakeFrameSender::Bind(uint32_t ifindex) {
  // `missing` is looked at before `framing`, so an ifindex listed in both still fails. Binding an
  // interface again replaces the framing it had.
  if (std::find(missing.begin(), missing.end(), ifindex) != missing.end())
    return MakeError(ENODEV, "no interface " + std::to_string(ifindex));
  auto it = framing.find(ifindex);
  LinkFraming f = it == framing.end() ? LinkFraming::kEthernet : it->second;
  std::lock_guard lock(mu_);
  bound_[ifindex] = f;
  return f;
}

void FakeFrameSender::Unbind(uint32_t ifindex) {
  std::lock_guard lock(mu_);
  bound_.erase(ifindex);
  // Frames still queued for the interface are dropped without being counted as sent or failed.
  std::erase_if(queued_, [&](const Sent& s) { return s.ifindex == ifindex; });
}

void FakeFrameSender::UnbindAll() {
  std::lock_guard lock(mu_);
  bound_.clear();
  queued_.clear();
}

bool FakeFrameSender::IsBound(uint32_t ifindex) const {
  std::lock_guard lock(mu_);
  return bound_.count(ifindex) != 0;
}

Status FakeFrameSender::Check(uint32_t ifindex, std::span<const uint8_t> frame) const {
  // Callers hold mu_; Check takes no lock of its own.
  auto it = bound_.find(ifindex);
  if (it == bound_.end()) return MakeError(ENODEV, "interface " + std::to_string(ifindex) + " not bound");
  // A frame no longer than the Ethernet header carries no payload and is refused. So is one whose
  // payload would exceed 65535 bytes.
  if (frame.size() <= kEthernetHeaderLength || frame.size() > kEthernetHeaderLength + 65535)
    return MakeError(EINVAL, "bad frame length " + std::to_string(frame.size()));
  return {};
}

void FakeFrameSender::Record(uint32_t ifindex, std::span<const uint8_t> frame) {
  // The copy is stored, so the caller's buffer may change once the call returns; the offload
  // fields stay empty here and SendOffloaded fills them afterwards.
  sent.push_back({ifindex, std::vector<uint8_t>(frame.begin(), frame.end()), std::nullopt, {}});
  ++counters_.frames;
  counters_.bytes += frame.size();
}

Status FakeFrameSender::Send(uint32_t ifindex, std::span<const uint8_t> frame) {
  std::lock_guard lock(mu_);
  if (Status s = Check(ifindex, frame); !s) return s;
  // A refused send still counts as a failure but never reaches `sent`.
  if (sendFailure) {
    ++counters_.failures;
    return *sendFailure;
  }
  Record(ifindex, frame);
  return {};
}

Status FakeFrameSender::Queue(uint32_t ifindex, std::span<const uint8_t> frame) {
  {
    std::lock_guard lock(mu_);
    if (Status s = Check(ifindex, frame); !s) return s;
    size_t forThis = std::count_if(queued_.begin(), queued_.end(), [&](const Sent& s) { return s.ifindex == ifindex; });
    // Below the batch size the frame simply waits; Flush has not run and nothing is recorded yet.
    if (forThis < kSenderBatch) {
      queued_.push_back({ifindex, std::vector<uint8_t>(frame.begin(), frame.end()), std::nullopt, {}});
      return {};
    }
  }
  // The lock is released first because Flush takes mu_ itself and std::mutex cannot be locked
  // twice by one thread. This flushes the queued frames of every interface, and the new frame then
  // starts the next batch.
  Flush();
  std::lock_guard lock(mu_);
  queued_.push_back({ifindex, std::vector<uint8_t>(frame.begin(), frame.end()), std::nullopt, {}});
  return {};
}

size_t FakeFrameSender::Flush() {
  std::lock_guard lock(mu_);
  ++flushes;
  size_t refused = 0;
  for (Sent& s : queued_) {
    // While sendFailure is set, every queued frame is counted as refused and is still removed from
    // the queue, so nothing is retried.
    if (sendFailure) {
      ++refused;
      ++counters_.failures;
    } else {
      Record(s.ifindex, s.frame);
    }
  }
  queued_.clear();
  return refused;
}

Status FakeFrameSender::SendOffloaded(uint32_t ifindex, std::span<const uint8_t> frame, const FrameOffload& offload) {
  {
    std::lock_guard lock(mu_);
    if (Status s = Check(ifindex, frame); !s) return s;
    // Both refusals come before the flush, so a refused offload leaves the queue as it was.
    if (!offloads) return MakeError(EOPNOTSUPP, "no offload headers");
    if (offloadFailure) {
      ++counters_.failures;
      return *offloadFailure;
    }
  }
  // What was queued for the interface goes first, as on the real sockets.
  if (Queued() != 0) Flush();
  std::lock_guard lock(mu_);
  if (sendFailure) {
    ++counters_.failures;
    return *sendFailure;
  }
  Record(ifindex, frame);
  sent.back().offload = offload;
  // Check has confirmed the binding, so operator[] here reads the stored framing and adds no
  // entry.
  sent.back().vnetHeader = EncodeVnetHeader(offload, bound_[ifindex]);
  ++counters_.offloaded;
  return {};
}

Status FakeFrameSender::DeliverToHost(std::span<const uint8_t> packet) {
  std::lock_guard lock(mu_);
  // Only the length is checked: a packet shorter than 20 bytes is refused, and no interface needs
  // to be bound.
  if (packet.size() < 20) return MakeError(EINVAL, "not an IPv4 packet");
  toHost.emplace_back(packet.begin(), packet.end());
  ++counters_.hostPackets;
  return {};
}

SenderCounters FakeFrameSender::Counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

}  // namespace zr
