/*
 * Tests the TCP segmentation helpers. ParseTcpShape checks an IPv4 TCP packet and measures its
 * headers and payload. SetPartialChecksum and FinishChecksum handle a checksum field that holds
 * only the pseudo-header sum. CutAggregate splits one oversized frame into frames of at most a
 * given payload size and hands each one to a callback. Frames come from the shared packet builder,
 * so the IP header starts at byte 14 and, with a 20-byte IP header, the TCP header starts at byte
 * 34.
 */
#include "nat/translate/Aggregate.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/Bytes.h"
#include "nat/translate/Checksum.h"
#include "packet_builder.h"

namespace zr::nat {
namespace {

using test::BuildFrame;
using test::Bytes;
using test::ChecksumsValid;
using test::FrameSpec;
using test::Ip;

// Builds one TCP segment with a 12-byte option block, so the headers are IP 20 + TCP 32 = 52
// bytes. It sets DF (0x4000) and makes every payload byte equal to 3.
FrameSpec Segment(size_t payload, uint8_t flags = 0x18) {
  FrameSpec s;
  s.src = Ip("192.0.2.5");
  s.dst = Ip("198.18.0.80");
  s.protocol = 6;
  s.srcPort = 40000;
  s.dstPort = 5201;
  s.seq = 0xFFFFF000;  // the cut wraps the sequence space
  s.ack = 77;
  s.tcpFlags = flags;
  s.tcpOptions = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};  // timestamps: a 32-byte header
  s.fragment = 0x4000;
  s.payload = Bytes(payload, 3);
  return s;
}

// What the kernel does with a partial checksum on transmit: it sums the
// transport header and payload, the field (the pseudo-header sum) included,
// and stores the complement.
uint16_t FinishLikeTheKernel(std::vector<uint8_t> frame) {
  uint8_t* ip = frame.data() + 14;
  const size_t ihl = (ip[0] & 0x0F) * 4;
  // The sum runs from the TCP header to the IP total length, so no byte past the packet is summed.
  const size_t total = LoadBe16(ip + 2);
  return FoldChecksum(OnesComplementSum(ip + ihl, total - ihl));
}

TEST(Aggregate, PartialChecksumIsThePseudoHeaderSum) {
  std::vector<uint8_t> frame = BuildFrame(Segment(3000));
  // Offset 14 + 20 + 16 is the TCP checksum field, and the builder's complete checksum is kept
  // here for comparison.
  const uint16_t complete = LoadBe16(frame.data() + 14 + 20 + 16);
  TcpShape shape;
  ASSERT_TRUE(ParseTcpShape(frame.data() + 14, frame.size() - 14, shape));
  EXPECT_EQ(shape.Headers(), 52u);
  EXPECT_EQ(shape.Payload(), 3000u);
  SetPartialChecksum(frame.data() + 14, shape);
  EXPECT_EQ(FinishLikeTheKernel(frame), complete);
  ASSERT_TRUE(FinishChecksum(frame.data() + 14, frame.size() - 14));
  EXPECT_EQ(LoadBe16(frame.data() + 14 + 20 + 16), complete);
}

TEST(Aggregate, ShapeRefusesWhatIsNoWholeSegment) {
  std::vector<uint8_t> frame = BuildFrame(Segment(100));
  TcpShape shape;
  uint8_t* ip = frame.data() + 14;
  // The length given is one byte short of the frame, so the IP total length runs past the buffer.
  EXPECT_FALSE(ParseTcpShape(ip, frame.size() - 15, shape)) << "total length beyond the buffer";
  std::vector<uint8_t> fragment = frame;
  // 0x2000 sets the more-fragments bit, and both calls refuse a fragment.
  StoreBe16(fragment.data() + 14 + 6, 0x2000);
  EXPECT_FALSE(ParseTcpShape(fragment.data() + 14, fragment.size() - 14, shape));
  EXPECT_FALSE(FinishChecksum(fragment.data() + 14, fragment.size() - 14));
  std::vector<uint8_t> longHeader = frame;
  longHeader[14 + 20 + 12] = 0xF0;  // 60-byte TCP header in a 52-byte one with 100 bytes after it: still inside
  EXPECT_TRUE(ParseTcpShape(longHeader.data() + 14, longHeader.size() - 14, shape));
  std::vector<uint8_t> tiny = BuildFrame(Segment(0));
  tiny[14 + 20 + 12] = 0xF0;  // 60 bytes claimed, 32 there
  EXPECT_FALSE(ParseTcpShape(tiny.data() + 14, tiny.size() - 14, shape));
}

// A 5000-byte aggregate with PSH, FIN and CWR cut at 1448: four segments
// that a receiver puts back together byte for byte.
TEST(Aggregate, CutMakesWholeSegments) {
  const std::vector<uint8_t> frame = BuildFrame(Segment(5000, 0x80 | 0x18 | 0x01));
  std::vector<uint8_t> scratch(1600);
  std::vector<std::vector<uint8_t>> out;
  // Each segment is copied out of the span the callback receives. 1600 bytes of scratch hold the
  // largest segment, 14 + 52 + 1448 = 1514.
  const size_t n = CutAggregate(frame, 1448, scratch, [&](std::span<const uint8_t> s) {
    out.emplace_back(s.begin(), s.end());
    return true;
  });
  ASSERT_EQ(n, 4u);
  ASSERT_EQ(out.size(), 4u);
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < out.size(); ++i) {
    const auto& s = out[i];
    EXPECT_TRUE(ChecksumsValid(s)) << i;
    // 5000 = 3 x 1448 + 656, so the last segment carries 656 bytes.
    EXPECT_EQ(test::FrameTotalLength(s), 52 + (i < 3 ? 1448 : 5000 - 3 * 1448)) << i;
    EXPECT_EQ(LoadBe16(s.data() + 14 + 4), 0x1234 + i) << "identification advances";
    EXPECT_EQ(LoadBe16(s.data() + 14 + 6), 0x4000) << "DF kept";
    // Offset 34 + 4 is the sequence number. 0xFFFFF000 + 1448 x 3 wraps past 2^32 to 0xF8, and the
    // uint32_t cast wraps the same way.
    EXPECT_EQ(LoadBe32(s.data() + 34 + 4), static_cast<uint32_t>(0xFFFFF000u + 1448u * i)) << i;
    const uint8_t flags = s[34 + 13];
    EXPECT_EQ((flags & 0x80) != 0, i == 0) << "CWR on the first only";
    EXPECT_EQ((flags & 0x09) != 0, i == 3) << "FIN and PSH on the last only";
    EXPECT_EQ(flags & 0x10, 0x10) << "ACK on all";
    EXPECT_EQ(0, std::memcmp(s.data(), frame.data(), 12)) << "Ethernet addresses kept";
    // The payload starts at 66 = 14 + 20 + 32.
    joined.insert(joined.end(), s.begin() + 66, s.end());
  }
  EXPECT_EQ(joined, Bytes(5000, 3));
  // 20 + 32 header bytes with a total length of 5052 leave 5000 payload bytes, which need four
  // segments. Each of the three extra segments repeats the 52 header bytes.
  EXPECT_EQ(SegmentCount(TcpShape{20, 32, 5052}, 1448), 4u);
  EXPECT_EQ(SegmentedLength(TcpShape{20, 32, 5052}, 1448), 5052u + 3 * 52);
  // 1000 - 52 = 948 payload bytes fit in one segment.
  EXPECT_EQ(SegmentCount(TcpShape{20, 32, 1000}, 1448), 1u);

  std::vector<uint8_t> small(500);
  // 500 bytes cannot hold a 1514-byte segment, so the call reports 0 segments.
  EXPECT_EQ(CutAggregate(frame, 1448, small, [](auto) { return true; }), 0u) << "scratch too small: nothing";
  EXPECT_EQ(CutAggregate(BuildFrame([] {
                           FrameSpec u = Segment(100);
                           u.protocol = 17;
                           return u;
                         }()),
                         1448, scratch, [](auto) { return true; }),
            0u)
      << "no TCP packet";
}

}  // namespace
}  // namespace zr::nat
