// Frames for the translation tests: IPv4 packets over Ethernet built field
// by field with correct checksums, the pool record that carries them, the
// PacketInfo dispatch would give them, and checks of what was sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nat/core/DriverLink.h"
#include "nat/core/PacketInfo.h"
#include "nat/core/PacketRecord.h"

namespace zr::nat::test {

// Numeric address from a dotted text (test constants only).
uint32_t Ip(const char* dotted);
MacAddress Mac(uint8_t last);

struct FrameSpec {
  MacAddress ethDst{}, ethSrc{};
  uint32_t src = 0, dst = 0;
  uint8_t protocol = 6;
  uint16_t ipId = 0x1234;
  uint16_t fragment = 0;  // flags and offset field as on the wire
  uint8_t ttl = 64;
  std::vector<uint8_t> ipOptions;  // padded by the caller to a multiple of 4
  // TCP and UDP
  uint16_t srcPort = 0, dstPort = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t tcpFlags = 0;
  std::vector<uint8_t> tcpOptions;  // multiple of 4
  bool udpChecksum = true;
  // ICMP
  uint8_t icmpType = 8, icmpCode = 0;
  uint16_t icmpId = 0, icmpSeq = 0;
  std::vector<uint8_t> payload;
  // Middle/last fragments: no transport header, payload is the data.
  bool noTransportHeader = false;
};

std::vector<uint8_t> BuildFrame(const FrameSpec& spec);
std::vector<uint8_t> Payload(const std::string& text);
std::vector<uint8_t> Bytes(size_t count, uint8_t seed = 1);

// A pool slot holding one record.
class TestRecord {
 public:
  explicit TestRecord(const std::vector<uint8_t>& frame, uint32_t adapter = 1, uint32_t kind = kKindOrdinary);
  PacketRecord& Record() { return record_; }
  // What dispatch would hand the handler (fragmentState from the packet).
  PacketInfo& Info() { return info_; }

 private:
  std::vector<uint8_t> buffer_;
  PacketRecord record_;
  PacketInfo info_{};
};

PacketInfo InfoFor(const std::vector<uint8_t>& frame);

// IP header checksum right, and for a whole TCP/UDP/ICMP packet the
// transport checksum too (UDP 0 counts as right).
bool ChecksumsValid(const std::vector<uint8_t>& frame);

// Field readers of a sent frame.
uint32_t FrameSource(const std::vector<uint8_t>& f);
uint32_t FrameDestination(const std::vector<uint8_t>& f);
size_t FrameIpHeader(const std::vector<uint8_t>& f);
uint16_t FrameSourcePort(const std::vector<uint8_t>& f);
uint16_t FrameDestinationPort(const std::vector<uint8_t>& f);
uint16_t FrameTotalLength(const std::vector<uint8_t>& f);
uint16_t FrameFragmentField(const std::vector<uint8_t>& f);
const uint8_t* FrameTransport(const std::vector<uint8_t>& f);

}  // namespace zr::nat::test
