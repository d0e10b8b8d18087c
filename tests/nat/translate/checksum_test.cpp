#include "nat/translate/Checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/Bytes.h"

namespace zr::nat {
namespace {

TEST(Checksum, InternetChecksumOfTheRfc1071Example) {
  const uint8_t bytes[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(OnesComplementSum(bytes, sizeof bytes), 0xddf2u);
  EXPECT_EQ(InternetChecksum(bytes, sizeof bytes), 0x220d);
  // An odd count is padded with a zero byte, never read past.
  const uint8_t odd[] = {0x12, 0x34, 0x56};
  EXPECT_EQ(InternetChecksum(odd, 3), static_cast<uint16_t>(~(0x1234 + 0x5600)));
}

// The word-wide sum agrees with the plain one of RFC 1071 at every length
// and alignment, odd tails included.
TEST(Checksum, WideSumAgreesWithWordByWord) {
  std::mt19937 random(11);
  std::vector<uint8_t> bytes(70004);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  const auto plain = [](const uint8_t* d, size_t n, uint32_t sum) {
    uint64_t acc = sum;
    for (size_t i = 0; i + 1 < n; i += 2) acc += LoadBe16(d + i);
    if (n & 1) acc += static_cast<uint32_t>(d[n - 1]) << 8;
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return static_cast<uint32_t>(acc);
  };
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 1500u, 1501u, 65535u, 69999u}) {
    for (size_t offset : {0u, 1u, 3u}) {
      const uint32_t seed = static_cast<uint32_t>(random()) & 0xFFFF;
      ASSERT_EQ(OnesComplementSum(bytes.data() + offset, n, seed), plain(bytes.data() + offset, n, seed))
          << n << " at " << offset;
    }
  }
  std::vector<uint8_t> ones(65536, 0xFF);
  EXPECT_EQ(OnesComplementSum(ones.data(), ones.size()), 0xFFFFu) << "all carries kept";
}

// An adjusted checksum verifies exactly as a recomputed one does.
TEST(Checksum, AdjustingAgreesWithRecomputing) {
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> words(20);
    for (auto& b : words) b = static_cast<uint8_t>(random());
    StoreBe16(&words[10], 0);
    StoreBe16(&words[10], InternetChecksum(words.data(), words.size()));
    const size_t at = (random() % 10) * 2;
    if (at == 10) continue;
    const uint16_t old = LoadBe16(&words[at]);
    const uint16_t now = static_cast<uint16_t>(random());
    ChecksumAdjustField(&words[10], old, now);
    StoreBe16(&words[at], now);
    ASSERT_EQ(OnesComplementSum(words.data(), words.size()), 0xFFFFu) << round;
    // The update form never produces 0 from a non-zero checksum.
    ASSERT_NE(LoadBe16(&words[10]), 0) << round;
  }
}

TEST(Checksum, RecomputeCoversHeaderAndSegment) {
  // A UDP datagram of odd length with a pseudo header.
  std::vector<uint8_t> ip = {0x45, 0, 0, 29, 0, 1, 0, 0, 64, 17, 0, 0, 192, 0, 2, 5, 198, 18, 0, 1,
                             0x13, 0x88, 0x27, 0x0f, 0, 9, 0, 0, 0x61};
  ASSERT_TRUE(RecomputeChecksums(ip.data(), ip.size()));
  EXPECT_EQ(OnesComplementSum(ip.data(), 20), 0xFFFFu);
  uint32_t sum = OnesComplementSum(ip.data() + 12, 8) + 17 + 9;
  EXPECT_EQ(OnesComplementSum(ip.data() + 20, 9, sum), 0xFFFFu);
  EXPECT_NE(LoadBe16(&ip[26]), 0);
  // A total length that does not fit is refused and nothing is written.
  std::vector<uint8_t> lying = ip;
  lying[3] = 200;
  StoreBe16(&lying[10], 0xABCD);
  EXPECT_FALSE(RecomputeChecksums(lying.data(), lying.size()));
  EXPECT_EQ(LoadBe16(&lying[10]), 0xABCD);
  lying[3] = 29;
  lying[0] = 0x4F;  // 60-byte header in 29 bytes
  EXPECT_FALSE(RecomputeChecksums(lying.data(), lying.size()));
}

}  // namespace
}  // namespace zr::nat
