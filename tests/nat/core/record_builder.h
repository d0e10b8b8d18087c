// Packet records for the engine's tests: an IPv4 packet with the fields a
// test cares about, wrapped in the record header the capture lays down.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/Bytes.h"
#include "nat/core/PacketRecord.h"

namespace zr::nat::test {

inline uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;  // network order
}

struct IpFields {
  uint8_t protocol = 6;
  const char* src = "192.0.2.10";
  const char* dst = "198.18.0.80";
  uint16_t srcPort = 40000, dstPort = 80;  // ICMP: type/code from srcPort, identifier from dstPort
  uint16_t id = 0x1234;
  uint16_t flagsFragment = 0;  // the IP header's flags and offset field
  uint8_t ihlWords = 5;
  size_t payload = 20;         // bytes after the IP header (transport header included)
  int totalLengthDelta = 0;    // lie about the total length by this much
};

inline std::vector<uint8_t> IpPacket(const IpFields& s) {
  const size_t ihl = static_cast<size_t>(s.ihlWords) * 4;
  std::vector<uint8_t> p(std::max<size_t>(ihl, 20) + s.payload, 0);
  p[0] = static_cast<uint8_t>(0x40 | s.ihlWords);
  StoreBe16(p.data() + 2, static_cast<uint16_t>(static_cast<int>(ihl + s.payload) + s.totalLengthDelta));
  StoreBe16(p.data() + 4, s.id);
  StoreBe16(p.data() + 6, s.flagsFragment);
  p[8] = 64;
  p[9] = s.protocol;
  uint32_t a = Ip(s.src), b = Ip(s.dst);
  std::memcpy(p.data() + 12, &a, 4);
  std::memcpy(p.data() + 16, &b, 4);
  uint8_t* l4 = p.data() + ihl;
  size_t room = p.size() - ihl;
  if (s.protocol == 1) {
    if (room >= 2) {
      l4[0] = static_cast<uint8_t>(s.srcPort >> 8);
      l4[1] = static_cast<uint8_t>(s.srcPort);
    }
    if (room >= 6) StoreBe16(l4 + 4, s.dstPort);
  } else {
    if (room >= 2) StoreBe16(l4, s.srcPort);
    if (room >= 4) StoreBe16(l4 + 2, s.dstPort);
    if (s.protocol == 6 && room >= 13) l4[12] = 0x50;  // data offset 5 words
  }
  return p;
}

// A record around an IPv4 packet (or any bytes as the frame's payload).
inline std::vector<uint8_t> Record(const std::vector<uint8_t>& ip, uint32_t adapter = 2, uint32_t kind = kKindOrdinary) {
  const uint32_t frame = static_cast<uint32_t>(kEthHeaderSize + ip.size());
  std::vector<uint8_t> r(kRecordHeaderSize + frame, 0);
  StoreLe32(r.data(), frame + static_cast<uint32_t>(kRecordHeaderSize));
  StoreLe32(r.data() + 4, adapter);
  StoreLe32(r.data() + 12, kind);
  StoreLe32(r.data() + 16, frame);
  r[kRecordEtherType] = 0x08;
  std::memcpy(r.data() + kRecordIp, ip.data(), ip.size());
  return r;
}

// A record of `frame` bytes of frame, whatever they hold.
inline std::vector<uint8_t> RawRecord(uint32_t frame, uint32_t kind = kKindOrdinary, uint8_t fill = 0xAB) {
  std::vector<uint8_t> r(kRecordHeaderSize + frame, fill);
  StoreLe32(r.data(), frame + static_cast<uint32_t>(kRecordHeaderSize));
  StoreLe32(r.data() + 4, 2);
  StoreLe32(r.data() + 8, 0x55);
  StoreLe32(r.data() + 12, kind);
  StoreLe32(r.data() + 16, frame);
  r[20] = 0x77;
  return r;
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace zr::nat::test
