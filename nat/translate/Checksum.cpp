#include "nat/translate/Checksum.h"

#include <bit>
#include <cstring>

#include "base/Bytes.h"

namespace zr::nat {

uint32_t OnesComplementSum(const uint8_t* data, size_t count, uint32_t sum) {
  // Whole 32-bit words in the machine's order first: the sum of 16-bit
  // words taken in either byte order is the same sum with its bytes
  // swapped (RFC 1071), and 2^16 is 1 modulo 0xFFFF, so the halves of a
  // wide word may be added as one. A 64-bit accumulator holds 2^32 of them
  // without losing a carry, and the loop is one the compiler widens, which
  // matters for the 64 KB of an aggregate.
  uint64_t wide = 0;
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    uint32_t word;
    std::memcpy(&word, data + i, 4);
    wide += word;
  }
  while (wide >> 16) wide = (wide & 0xFFFF) + (wide >> 16);
  uint64_t acc = sum;
  if constexpr (std::endian::native == std::endian::little) {
    acc += static_cast<uint16_t>((wide << 8) | (wide >> 8));
  } else {
    acc += wide;
  }
  for (; i + 1 < count; i += 2) acc += LoadBe16(data + i);
  if (i < count) acc += static_cast<uint32_t>(data[i]) << 8;
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<uint32_t>(acc);
}

uint16_t FoldChecksum(uint32_t sum) {
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum);
}

uint16_t InternetChecksum(const uint8_t* data, size_t count) { return FoldChecksum(OnesComplementSum(data, count)); }

bool RecomputeChecksums(uint8_t* ip, size_t available) {
  if (available < 20) return false;
  const size_t headerLength = static_cast<size_t>(ip[0] & 0x0F) * 4;
  const size_t total = LoadBe16(ip + 2);
  if (headerLength < 20 || total < headerLength || total > available) return false;

  StoreBe16(ip + 10, 0);
  StoreBe16(ip + 10, InternetChecksum(ip, headerLength));

  // Only a whole datagram carries a transport checksum that covers it.
  if ((LoadBe16(ip + 6) & 0x3FFF) != 0) return true;
  uint8_t* segment = ip + headerLength;
  const size_t length = total - headerLength;
  switch (ip[9]) {
    case 6:
    case 17: {
      const size_t field = ip[9] == 6 ? 16 : 6;
      if (length < field + 2) return true;
      StoreBe16(segment + field, 0);
      uint32_t sum = OnesComplementSum(ip + 12, 8);  // source and destination
      sum += ip[9];
      sum += static_cast<uint32_t>(length);
      sum = OnesComplementSum(segment, length, sum);
      uint16_t checksum = FoldChecksum(sum);
      // A UDP checksum that comes out as 0 is sent as its other form.
      if (ip[9] == 17 && checksum == 0) checksum = 0xFFFF;
      StoreBe16(segment + field, checksum);
      break;
    }
    case 1:
      if (length < 4) return true;
      StoreBe16(segment + 2, 0);
      StoreBe16(segment + 2, InternetChecksum(segment, length));
      break;
    default:
      break;
  }
  return true;
}

}  // namespace zr::nat
