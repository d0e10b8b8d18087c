/*
 * Tests the control frames of the NAT, firewall and DHCP channels, the report datagrams, and MAC
 * and IPv4 text forms against hand-written bytes. Frames begin 0xFF 0x00, then a channel byte, a
 * type byte and a little-endian length. The length is 16 bits for NAT and firewall and 32 bits for
 * DHCP. Decoders report how many bytes they consumed through an out parameter.
 */
#include <gtest/gtest.h>

#include "console/AddressText.h"
#include "console/ControlFrame.h"
#include "console/ReportDatagram.h"
#include "tests/console/fixture_bytes.h"

namespace zr::console {
namespace {

using testing::Fixture;
using Bytes = std::vector<uint8_t>;

TEST(NatFrames, StatusFramesAndCommands) {
  EXPECT_EQ(NatRunningFrame(), (Bytes{0xFF, 0x00, 0x05, 0x02, 0x00, 0x00}));
  // The text field is 80 bytes (length 0x50), so 100 characters are cut to 79 plus a zero byte,
  // giving 6 + 80 = 86.
  Bytes stopped = NatStoppedFrame(std::string(100, 'x'));
  ASSERT_EQ(stopped.size(), 86u);
  EXPECT_EQ(Bytes(stopped.begin(), stopped.begin() + 6), (Bytes{0xFF, 0x00, 0x05, 0x03, 0x50, 0x00}));
  EXPECT_EQ(stopped[6 + 78], 'x');
  EXPECT_EQ(stopped[6 + 79], 0);
  size_t used = 0;
  auto status = DecodeNatStatus(stopped, &used);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->running);
  EXPECT_EQ(status->text, std::string(79, 'x'));
  EXPECT_EQ(used, 86u);
  // Only 50 of the 86 bytes the head promises are present, so decoding fails.
  EXPECT_FALSE(DecodeNatStatus(Bytes(stopped.begin(), stopped.begin() + 50)));
  EXPECT_EQ(NatCommandFrame(NatCommand::kTrafficReport), (Bytes{0xFF, 0x00, 0x05, 0x08, 0x00, 0x00}));
}

TEST(FirewallFrames, StatusReplyIsTheThirtyBytesOfTheChannel) {
  Bytes reply = FirewallStatusReply();
  // Length 0x18 = 24. The status value 1 is a 32-bit word at 6, and the rest is zero up to 30
  // bytes.
  Bytes expected = {0xFF, 0x00, 0x04, 0x01, 0x18, 0x00, 0x01, 0x00, 0x00, 0x00};
  expected.resize(30, 0);
  EXPECT_EQ(reply, expected);
  size_t used = 0;
  EXPECT_EQ(DecodeFirewallStatus(reply, &used), 1u);
  EXPECT_EQ(used, 30u);
  // One byte short of the 30 is refused.
  EXPECT_FALSE(DecodeFirewallStatus(Bytes(reply.begin(), reply.begin() + 29)));
  EXPECT_EQ(FirewallCommandFrame(FirewallCommand::kReloadQos), (Bytes{0xFF, 0x00, 0x04, 0x10, 0x00, 0x00}));
}

TEST(DhcpFrames, RepliesDecodeFromHandMadeBytes) {
  EXPECT_EQ(DhcpRequest(DhcpCommand::kLeaseTable), (Bytes{0xFF, 0x00, 0xDC, 0x01, 0, 0, 0, 0}));

  // Two leases: header type 1, length 160, then 80-byte records.
  Fixture f;
  // Lease type 1 with length 160 holds two 80-byte records: address at +0, MAC at +4, host name at
  // +10 and a 32-bit value at +76.
  f.Bytes(0, {0xFF, 0x00, 0xDC, 0x01}).U32(4, 160);
  f.U32(8, 0xC0000264).Bytes(12, {0x02, 0, 0x5e, 0, 0x53, 0x01}).Text(18, "alpha").U32(8 + 76, 123456);
  f.U32(88, 0xC0000265).Bytes(92, {0x02, 0, 0x5e, 0, 0x53, 0x02}).U32(88 + 76, 0);
  size_t used = 0;
  auto reply = DecodeDhcpReply(f.b, &used);
  ASSERT_TRUE(reply) << reply.error().text;
  ASSERT_TRUE(*reply);
  // 8-byte head + 160 = 168.
  EXPECT_EQ(used, 168u);
  EXPECT_EQ((*reply)->type, DhcpReplyType::kLeaseTable);
  ASSERT_EQ((*reply)->leases.size(), 2u);
  EXPECT_EQ((*reply)->leases[0], (LeaseRecord{0xC0000264, {0x02, 0, 0x5e, 0, 0x53, 0x01}, "alpha", 123456}));
  EXPECT_EQ((*reply)->leases[1].hostName, "");
  EXPECT_EQ(EncodeDhcpLeases(DhcpReplyType::kLeaseTable, (*reply)->leases), f.b);

  // Incomplete: nothing yet.
  auto part = DecodeDhcpReply(std::span<const uint8_t>(f.b).first(100), &used);
  // The first 100 bytes are short of the 168 the head promises. This is success with no reply yet,
  // unlike the malformed frames below, which are errors.
  ASSERT_TRUE(part);
  EXPECT_FALSE(*part);

  Bytes status = EncodeDhcpStatus(7, 9);
  // Status type 4, length 8, carrying two 32-bit values.
  EXPECT_EQ(status, (Bytes{0xFF, 0x00, 0xDC, 0x04, 0x08, 0x00, 7, 0, 0, 0, 9, 0, 0, 0}));
  auto s = DecodeDhcpReply(status, &used);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->statusB, 9u);
  EXPECT_EQ(used, 14u);

  Bytes text = EncodeDhcpText("line down", 3, 1);
  // An 8-byte head and a fixed 255-byte body.
  ASSERT_EQ(text.size(), 8u + 255u);
  auto t = DecodeDhcpReply(text, &used);
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->text, "line down");
  EXPECT_EQ((*t)->textValue, 3);
  EXPECT_EQ((*t)->textFlag, 1);
}

TEST(DhcpFrames, BytesThatAreNoReplyAreRefused) {
  size_t used = 0;
  // Each frame breaks one rule: the first byte, an unknown type 9, a length of 81 for type 2, and
  // a length near 4 GB.
  EXPECT_FALSE(DecodeDhcpReply(Bytes{0xFE, 0x00, 0xDC, 0x01, 0, 0, 0, 0}, &used));
  EXPECT_FALSE(DecodeDhcpReply(Bytes{0xFF, 0x00, 0xDC, 0x09, 0, 0, 0, 0}, &used));
  EXPECT_FALSE(DecodeDhcpReply(Bytes{0xFF, 0x00, 0xDC, 0x02, 81, 0, 0, 0}, &used));
  EXPECT_FALSE(DecodeDhcpReply(Bytes{0xFF, 0x00, 0xDC, 0x01, 0, 0, 0xFF, 0xFF}, &used));
}

TEST(ReportDatagram, UrlRecordAndTrafficReportFromHandMadeBytes) {
  Fixture url(224);
  // A 224-byte datagram: three bytes at 0..2, the marker 0xF1F2 at 4, a 16-bit value at 6, the
  // address at 8, a byte at 12 and URL text from 24. The 199 characters plus a zero byte fill it
  // exactly.
  url.U8(0, 13).U8(1, 5).U8(2, 59).U16(4, 0xF1F2).U16(6, 300).U32(8, 0xC0000264).U8(12, 1);
  url.Text(24, std::string(199, 'u'));
  auto r = DecodeReport(url.b);
  ASSERT_TRUE(r);
  const auto* u = std::get_if<UrlReport>(&*r);
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (UrlReport{13, 5, 59, 300, 0xC0000264, 1, std::string(199, 'u')}));
  UrlReport longer = *u;
  // Encoding cuts a 300-character URL to 199, so the bytes match the 199-character fixture.
  longer.url = std::string(300, 'u');
  auto encoded = EncodeReport(longer);
  EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), url.b);

  Fixture host(224);
  // The 16-bit marker at 4 picks the kind: 0xAAAA is host traffic with counters at 16 and 20,
  // 0xF0F0 is begin and 0xF1F1 is end.
  host.U16(4, 0xAAAA).U32(8, 0xC0000265).U32(16, 1000).U32(20, 2000);
  auto h = DecodeReport(host.b);
  ASSERT_TRUE(h);
  EXPECT_EQ(std::get<TrafficHost>(*h), (TrafficHost{0xC0000265, 1000, 2000}));
  EXPECT_TRUE(std::holds_alternative<TrafficBegin>(*DecodeReport(Fixture(224).U16(4, 0xF0F0).b)));
  EXPECT_TRUE(std::holds_alternative<TrafficEnd>(*DecodeReport(Fixture(224).U16(4, 0xF1F1).b)));
  // Only exactly 224 bytes with a known marker decode.
  EXPECT_FALSE(DecodeReport(Fixture(223).U16(4, 0xF1F1).b));
  EXPECT_FALSE(DecodeReport(Fixture(224).U16(4, 0x1234).b));
}

TEST(AddressText, MacTextFormOfTheIniFile) {
  const Mac expected = {0x00, 0x0C, 0x29, 0xAB, 0xCD, 0xEF};
  // The separator may be '-' or '.', and each piece is 0x plus two digits in this form.
  EXPECT_EQ(ParseMacText("0x00-0x0C-0x29-0xAB-0xCD-0xEF"), expected);
  EXPECT_EQ(ParseMacText("0x00.0x0C.0x29.0xAB.0xCD.0xEF"), expected);
  EXPECT_FALSE(ParseMacText("0x00-0x0C-0x29-0xAB-0xCD-0xE"));  // 28 characters
  EXPECT_EQ(ParseMacText(FormatMacText(expected)), expected);
  EXPECT_EQ(FormatMacText(expected), "0x00-0x0c-0x29-0xab-0xcd-0xef");
  // Pieces follow the C rules: 0 octal, else decimal.
  EXPECT_EQ(ParseMacText("0017-0255-0000-0001-0002-0003"), (Mac{15, 173, 0, 1, 2, 3}));
  // The pieces are the 4 characters at 0, 5, 10, 15, 20 and 25. "  12" gives 12, "-1  " wraps to
  // 255, "0x1g" stops at g giving 1, "007 " gives 7 and "abcd" gives 0.
  EXPECT_EQ(ParseMacText("  12-255 --1  -0x1g-007 -abcd"), (Mac{12, 255, 255, 1, 7, 0}));

  // Strict dotted quad: exactly four parts, each up to 255, with no leading space.
  EXPECT_EQ(ParseIpv4("192.0.2.1"), 0xC0000201u);
  EXPECT_FALSE(ParseIpv4("192.0.2"));
  EXPECT_FALSE(ParseIpv4("192.0.2.256"));
  EXPECT_FALSE(ParseIpv4(" 192.0.2.1"));
  // This form needs colons throughout and exactly six pairs.
  EXPECT_EQ(ParseMac("02:00:5E:00:53:01"), (Mac{0x02, 0x00, 0x5e, 0x00, 0x53, 0x01}));
  EXPECT_FALSE(ParseMac("02:00:5e-00:53:01"));
  EXPECT_FALSE(ParseMac("02:00:5e:00:53"));
}

}  // namespace
}  // namespace zr::console
