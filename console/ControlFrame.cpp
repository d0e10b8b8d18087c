#include "console/ControlFrame.h"

#include <algorithm>

#include "console/Bytes.h"

namespace zr::console {

std::vector<uint8_t> EncodeFrame(uint8_t type, uint8_t code, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(kFrameHeaderSize + data.size());
  StoreLe16(out.data(), kFrameMark);
  out[2] = type;
  out[3] = code;
  StoreLe16(out.data() + 4, static_cast<uint16_t>(data.size()));
  if (!data.empty()) std::memcpy(out.data() + kFrameHeaderSize, data.data(), data.size());
  return out;
}

std::optional<FrameHeader> DecodeFrameHeader(std::span<const uint8_t> block) {
  if (block.size() < kFrameHeaderSize) return std::nullopt;
  FrameHeader h;
  h.mark = LoadLe16(block.data());
  h.type = block[2];
  h.code = block[3];
  h.length = LoadLe16(block.data() + 4);
  return h;
}

std::vector<uint8_t> NatRunningFrame() { return EncodeFrame(kFrameTypeNatStatus, kNatThreadsRunning, {}); }

std::vector<uint8_t> NatStoppedFrame(std::string_view text) {
  uint8_t field[kNatStatusTextField] = {};
  size_t n = std::min(text.size(), kNatStatusTextField - 1);
  std::memcpy(field, text.data(), n);
  return EncodeFrame(kFrameTypeNatStatus, kNatThreadsStopped, field);
}

std::optional<NatStatus> DecodeNatStatus(std::span<const uint8_t> block, size_t* consumed) {
  auto h = DecodeFrameHeader(block);
  if (!h || h->mark != kFrameMark || h->type != kFrameTypeNatStatus) return std::nullopt;
  if (block.size() < kFrameHeaderSize + h->length) return std::nullopt;
  NatStatus s;
  s.running = h->code == kNatThreadsRunning;
  if (!s.running) s.text = LoadText(block.data() + kFrameHeaderSize, h->length);
  if (consumed) *consumed = kFrameHeaderSize + h->length;
  return s;
}

}  // namespace zr::console
