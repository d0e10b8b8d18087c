// Frames of the console's TCP control channels (the NAT's and the
// firewall's share one header): little-endian, 6-byte header then data.
//   0 u16 0x00FF
//   2 u8  frame type (5 NAT status, 4 firewall)
//   3 u8  status or command code
//   4 u16 length of the data that follows
// The DHCP service's channel has a header of its own (below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/AddressText.h"
#include "base/Result.h"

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

// Commands of the console to the NAT: a 6-byte block whose byte 3 is the
// code. A block of exactly one byte is a diagnostic letter instead.
enum class NatCommand : uint8_t {
  kStatus = 1,
  kRestart = 2,
  kReloadPolicy = 3,
  kReloadBinding = 4,
  kDropPolicyAndRestart = 5,
  kUrlReportOn = 6,
  kUrlReportOff = 7,
  kTrafficReport = 8,
};
// FF 00 05 code 00 00 (the NAT reads only byte 3).
std::vector<uint8_t> NatCommandFrame(NatCommand command);

// The firewall's channel: frames of type 4.
enum class FirewallCommand : uint8_t { kStatus = 1, kReloadRules = 2, kReloadQos = 16 };
inline constexpr size_t kFirewallStatusDataSize = 24;
// FF 00 04 code 00 00.
std::vector<uint8_t> FirewallCommandFrame(FirewallCommand command);
// The 30-byte answer to a status query: FF 00 04 01 18 00, u32 state, 20
// zero bytes. The firewall always reports state 1.
std::vector<uint8_t> FirewallStatusReply(uint32_t state = 1);
// The state of a complete status reply at the start of block; nullopt when
// the block holds none (yet). consumed gets the reply's length.
std::optional<uint32_t> DecodeFirewallStatus(std::span<const uint8_t> block, size_t* consumed = nullptr);

// The DHCP service's channel (little-endian): every message starts with
//   0 u8 0xFF, 1 u8 0x00, 2 u8 0xDC, 3 u8 command (request) or type (reply),
//   4 u32 length of the payload that follows
// except the status reply (type 4), 14 bytes: FF 00 DC 04, u16 8, two u32.
inline constexpr size_t kDhcpHeaderSize = 8;
inline constexpr uint8_t kDhcpMark = 0xDC;
inline constexpr size_t kDhcpStatusReplySize = 14;
inline constexpr size_t kDhcpTextSize = 255;       // a text notice: 252 text, u16, u8
inline constexpr size_t kDhcpTextWidth = 252;
// The service's output buffer per console; no reply is longer.
inline constexpr size_t kDhcpMaxPayload = 655360;

// Command 2 is what the service queues for itself when a lease changes; it
// ignores a 2 from the console, so the console asks for pending notices with 3.
enum class DhcpCommand : uint8_t { kLeaseTable = 1, kNotices = 3, kStatus = 4, kTexts = 5 };
enum class DhcpReplyType : uint8_t { kLeaseTable = 1, kAdded = 2, kRemoved = 3, kStatus = 4, kText = 5 };

// One lease, 80 bytes: 0 u32 address number, 4 MAC, 10 host name (64),
// 74 2 bytes zero, 76 u32 tick (ms) of the offer or last request.
inline constexpr size_t kLeaseRecordSize = 80;
inline constexpr size_t kLeaseHostNameWidth = 64;
struct LeaseRecord {
  uint32_t address = 0;
  Mac mac{};
  std::string hostName;  // at most 63 characters
  uint32_t tick = 0;
  bool operator==(const LeaseRecord&) const = default;
};
std::optional<LeaseRecord> DecodeLeaseRecord(std::span<const uint8_t> record);
// The host name is cut to 63 characters.
void EncodeLeaseRecord(const LeaseRecord& lease, std::span<uint8_t, kLeaseRecordSize> record);

// FF 00 DC command, length 0.
std::vector<uint8_t> DhcpRequest(DhcpCommand command);

struct DhcpReply {
  DhcpReplyType type = DhcpReplyType::kLeaseTable;
  std::vector<LeaseRecord> leases;     // types 1, 2, 3
  uint32_t statusA = 0, statusB = 0;   // type 4
  std::string text;                    // type 5
  uint16_t textValue = 0;              // type 5
  uint8_t textFlag = 0;                // type 5
};
// Replies as the service writes them.
std::vector<uint8_t> EncodeDhcpLeases(DhcpReplyType type, std::span<const LeaseRecord> leases);
std::vector<uint8_t> EncodeDhcpStatus(uint32_t statusA, uint32_t statusB);
std::vector<uint8_t> EncodeDhcpText(std::string_view text, uint16_t value, uint8_t flag);
// One reply at the start of block: the reply (consumed set), nullopt when the
// block holds only part of one, or an error for bytes that are no reply (a
// wrong mark, an unknown type, a lease payload that is not whole records).
Result<std::optional<DhcpReply>> DecodeDhcpReply(std::span<const uint8_t> block, size_t* consumed);

}  // namespace zr::console
