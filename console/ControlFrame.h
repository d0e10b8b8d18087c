// Frames of the console's TCP control channels (the NAT's and the
// firewall's share one header): little-endian, 6-byte header then data.
//   0 u16 0x00FF
//   2 u8  frame type (5 NAT status, 4 firewall)
//   3 u8  status or command code
//   4 u16 length of the data that follows
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zr::console {

inline constexpr size_t kFrameHeaderSize = 6;
inline constexpr uint16_t kFrameMark = 0x00FF;
inline constexpr uint8_t kFrameTypeFirewall = 4;
inline constexpr uint8_t kFrameTypeNatStatus = 5;
inline constexpr uint8_t kNatThreadsRunning = 2;
inline constexpr uint8_t kNatThreadsStopped = 3;
inline constexpr size_t kNatStatusTextField = 80;  // 79 characters and a NUL

struct FrameHeader {
  uint16_t mark = kFrameMark;
  uint8_t type = 0;
  uint8_t code = 0;
  uint16_t length = 0;
};

std::vector<uint8_t> EncodeFrame(uint8_t type, uint8_t code, std::span<const uint8_t> data);
// The header of a block of at least 6 bytes; nullopt when shorter.
std::optional<FrameHeader> DecodeFrameHeader(std::span<const uint8_t> block);

// FF 00 05 02 00 00.
std::vector<uint8_t> NatRunningFrame();
// FF 00 05 03 50 00 and 80 bytes: the text cut to 79 characters, NUL-filled.
std::vector<uint8_t> NatStoppedFrame(std::string_view text);

// A NAT status frame as the console sees it.
struct NatStatus {
  bool running = false;
  std::string text;  // the error text of a stopped frame
};
// Decodes one complete status frame at the start of block; nullopt when the
// block does not start with one (or holds only part of it).
std::optional<NatStatus> DecodeNatStatus(std::span<const uint8_t> block, size_t* consumed = nullptr);

}  // namespace zr::console
