// A sender that records every frame instead of sending it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/sender/FrameSender.h"

namespace zr {

class FakeFrameSender final : public FrameSender {
 public:
  struct Sent {
    uint32_t ifindex;
    std::vector<uint8_t> frame;  // as given (whole Ethernet frame)
    // SendOffloaded only: the offload and the header it becomes on the link.
    std::optional<FrameOffload> offload;
    std::array<uint8_t, kVnetHeaderLength> vnetHeader{};
  };

  // Framing that Bind reports per ifindex (default Ethernet); an ifindex in
  // `missing` fails Bind with ENODEV.
  std::map<uint32_t, LinkFraming> framing;
  std::vector<uint32_t> missing;
  // Every send (immediate or flushed) fails with this while set.
  std::optional<Error> sendFailure;
  // SendOffloaded: false answers EOPNOTSUPP (a sender made without
  // offloads); offloadFailure is what the kernel answers a header it refuses.
  bool offloads = true;
  std::optional<Error> offloadFailure;

  // Sent frames in send order (queued frames appear at Flush), and packets
  // given to the host.
  std::vector<Sent> sent;
  std::vector<std::vector<uint8_t>> toHost;
  int flushes = 0;

  Result<LinkFraming> Bind(uint32_t ifindex) override;
  void Unbind(uint32_t ifindex) override;
  void UnbindAll() override;
  bool IsBound(uint32_t ifindex) const override;
  Status Send(uint32_t ifindex, std::span<const uint8_t> frame) override;
  Status Queue(uint32_t ifindex, std::span<const uint8_t> frame) override;
  size_t Flush() override;
  Status SendOffloaded(uint32_t ifindex, std::span<const uint8_t> frame, const FrameOffload& offload) override;
  Status DeliverToHost(std::span<const uint8_t> packet) override;
  SenderCounters Counters() const override;

  size_t Queued() const { return queued_.size(); }

 private:
  Status Check(uint32_t ifindex, std::span<const uint8_t> frame) const;
  void Record(uint32_t ifindex, std::span<const uint8_t> frame);

  mutable std::mutex mu_;
  std::map<uint32_t, LinkFraming> bound_;
  std::vector<Sent> queued_;
  SenderCounters counters_;
};

}  // namespace zr
