// The log channel's datagram: what every program sends to the collector
// (zrlogd) and what the collector reads back. One frame is one UDP datagram,
// little-endian:
//
//   offset width  field
//   0      u32    magic 0x474C525A ("ZRLG" read as bytes)
//   4      u8     version, 1
//   5      u8     module (3 Firewall, 4 ZRNat, 9 LanDhcp)
//   6      u8     level 0..3
//   7      u8     reserved, 0 (not examined)
//   8      u32    process id of the sender
//   12     u32    debug pid set with SetDebugPid (0 when never set)
//   16     u64    wall time of the send, milliseconds since the epoch
//   24     ...    the text, UTF-8, no terminator: the datagram's length ends it
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zr {

inline constexpr uint32_t kLogFrameMagic = 0x474C525A;
inline constexpr uint8_t kLogFrameVersion = 1;
inline constexpr size_t kLogFrameHeader = 24;
inline constexpr size_t kLogTextMax = 1023;  // callers never format more

inline constexpr int kModuleFirewall = 3;
inline constexpr int kModuleNat = 4;
inline constexpr int kModuleDhcp = 9;
inline constexpr uint16_t kDefaultLogPort = 1965;

struct LogFrame {
  uint8_t module = 0;
  uint8_t level = 0;
  uint32_t pid = 0;
  uint32_t debugPid = 0;
  uint64_t timeMs = 0;
  std::string text;
};

// Header + text; a text longer than kLogTextMax bytes is cut there, and never
// inside a UTF-8 character (the Chinese texts are three bytes a character).
std::string EncodeLogFrame(const LogFrame& frame);
// Decodes a datagram; false when it is not a frame of ours (shorter than the
// header, wrong magic or version). Reads nothing beyond length.
bool DecodeLogFrame(const void* data, size_t length, LogFrame& out);

// The length of the longest prefix of text that ends on a whole UTF-8
// character, for text that was cut at its end (an incomplete multi-byte
// sequence at the very end is dropped; anything else is left as it is).
size_t CompleteUtf8Length(std::string_view text);

}  // namespace zr
