// The Internet checksum of the translation path.
//
// Every rewrite of an address, a port or an identifier corrects the IP and
// transport checksums incrementally, one 16-bit word at a time (RFC 1624):
// only a payload whose length changes (an FTP PORT command) is summed again
// in full. Words are the values of the packet's fields read in network
// order; the one's-complement sum does not depend on the byte order, so the
// stored bytes come out as if the words had been taken in memory order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/Bytes.h"

namespace zr::nat {

// HC' = HC + m + ~m' (the update form of RFC 1141), folded twice. It never
// turns a checksum into 0, so a UDP checksum stays distinct from "none".
inline uint16_t ChecksumAdjust(uint16_t checksum, uint16_t oldWord, uint16_t newWord) {
  uint32_t sum = static_cast<uint32_t>(checksum) + oldWord + static_cast<uint16_t>(~newWord);
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum += sum >> 16;
  return static_cast<uint16_t>(sum);
}

// The same, on a checksum field of a packet (two bytes, network order).
inline void ChecksumAdjustField(uint8_t* field, uint16_t oldWord, uint16_t newWord) {
  StoreBe16(field, ChecksumAdjust(LoadBe16(field), oldWord, newWord));
}
// A 32-bit value (an address) changed: two adjustments, high half first.
inline void ChecksumAdjustField32(uint8_t* field, uint32_t oldValue, uint32_t newValue) {
  ChecksumAdjustField(field, static_cast<uint16_t>(oldValue >> 16), static_cast<uint16_t>(newValue >> 16));
  ChecksumAdjustField(field, static_cast<uint16_t>(oldValue), static_cast<uint16_t>(newValue));
}

// One's-complement sum of count bytes, not yet complemented; an odd count
// is padded with a zero byte (nothing past the count is read).
uint32_t OnesComplementSum(const uint8_t* data, size_t count, uint32_t sum = 0);
// The complemented, folded checksum of a sum.
uint16_t FoldChecksum(uint32_t sum);
// The Internet checksum (RFC 1071) of count bytes, as a network-order value.
uint16_t InternetChecksum(const uint8_t* data, size_t count);

// Recomputes the IP header checksum and the transport checksum (TCP, UDP
// with the pseudo header; ICMP over its message) of the IPv4 packet at ip,
// of which `available` bytes may be read. False, with nothing written, when
// the header length or total length does not fit in `available`.
bool RecomputeChecksums(uint8_t* ip, size_t available);

}  // namespace zr::nat
