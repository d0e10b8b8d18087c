// The wire side of the server: which datagrams are served, what the option
// parser reads out of them, and the exact layout of OFFER, ACK and NAK.
#include <gtest/gtest.h>

#include "base/Bytes.h"
#include "dhcp/DhcpMessage.h"
#include "tests/dhcp/DhcpTestKit.h"

namespace zr::dhcp {
namespace {

using test::Dhcp4Client;
using test::Ip;
using test::MacOf;

// Builds a minimal BOOTP request: a zeroed fixed part with op 1 (request) and hlen 6, the given
// option bytes appended, then zero padding up to padTo when that is longer.
std::vector<uint8_t> WithOptions(std::vector<uint8_t> options, size_t padTo = 0) {
  std::vector<uint8_t> d(bootp::kFixedSize, 0);
  d[bootp::kOp] = 1;
  d[bootp::kHlen] = 6;
  d.insert(d.end(), options.begin(), options.end());
  if (d.size() < padTo) d.resize(padTo, 0);
  return d;
}

TEST(ParseOptions, ReadsTheFourOptionsTheServerUses) {
  struct Case {
    const char* name;
    std::vector<uint8_t> options;
    uint8_t type;
    uint32_t serverId, requested;
    std::string host;
  };
  // The bytes are the DHCP magic cookie 99,130,83,99, then option codes 53 (message type), 54
  // (server id), 50 (requested address), 12 (host name), 0 (pad) and 255 (end). Parsing keeps what
  // it read before any stopping point. An option 54 shorter than 4 bytes is skipped, not read.
  const std::vector<Case> cases = {
      {"cookie then options", {99, 130, 83, 99, 53, 1, 3, 54, 4, 192, 0, 2, 1, 50, 4, 192, 0, 2, 100, 12, 2, 'p', 'c', 255},
       3, Ip("192.0.2.1"), Ip("192.0.2.100"), "pc"},
      {"pads are skipped", {99, 130, 83, 99, 0, 0, 53, 1, 1, 255}, 1, 0, 0, ""},
      {"a later option overwrites", {99, 130, 83, 99, 53, 1, 1, 53, 1, 7, 255}, 7, 0, 0, ""},
      {"nothing after the end option", {99, 130, 83, 99, 53, 1, 1, 255, 53, 1, 7}, 1, 0, 0, ""},
      {"no cookie at all", {53, 1, 1, 255}, 1, 0, 0, ""},
      {"a 99 that is no cookie stops", {53, 1, 3, 99, 1, 2, 3, 53, 1, 7}, 3, 0, 0, ""},
      {"no end option: up to the end", {99, 130, 83, 99, 53, 1, 3, 50, 4, 192, 0, 2, 9}, 3, 0, Ip("192.0.2.9"), ""},
      {"length past the end stops", {99, 130, 83, 99, 53, 1, 3, 54, 200, 192, 0, 2, 1}, 3, 0, 0, ""},
      {"a length byte missing stops", {99, 130, 83, 99, 53, 1, 3, 50}, 3, 0, 0, ""},
      {"too short for an address", {99, 130, 83, 99, 54, 2, 192, 0, 53, 1, 3, 255}, 3, 0, 0, ""},
      {"unknown options skipped", {99, 130, 83, 99, 61, 7, 1, 2, 3, 4, 5, 6, 7, 53, 1, 8, 255}, 8, 0, 0, ""},
      {"host name stops at a NUL", {99, 130, 83, 99, 12, 4, 'a', 0, 'b', 'c', 255}, 0, 0, 0, "a"},
  };
  for (const Case& c : cases) {
    // padTo is left at 0 here, so the datagram ends exactly where the options end.
    RequestOptions o = ParseOptions(WithOptions(c.options));
    EXPECT_EQ(o.messageType, c.type) << c.name;
    EXPECT_EQ(o.serverId, c.serverId) << c.name;
    EXPECT_EQ(o.requestedIp, c.requested) << c.name;
    EXPECT_EQ(o.hostName, c.host) << c.name;
  }
}

TEST(ParseOptions, HostNameOf255BytesIsCutTo63) {
  // The 255 after code 12 is that option's length byte, not an end option.
  std::vector<uint8_t> options{99, 130, 83, 99, 12, 255};
  for (int i = 0; i < 255; ++i) options.push_back(static_cast<uint8_t>('a' + i % 26));
  options.push_back(255);
  RequestOptions o = ParseOptions(WithOptions(options));
  ASSERT_EQ(o.hostName.size(), 63u);
  EXPECT_EQ(o.hostName.substr(0, 3), "abc");
}

TEST(IsServable, OnlyLongEnoughUnrelayedBootRequestsWithEthernetAddresses) {
  Dhcp4Client client(MacOf(7));
  auto good = client.Discover();
  // The client's DISCOVER is exactly 300 bytes, the shortest length that is served, as the
  // 299-byte copy below shows.
  ASSERT_EQ(good.size(), 300u);
  EXPECT_TRUE(IsServable(good));

  auto shortOne = good;
  shortOne.resize(299);
  EXPECT_FALSE(IsServable(shortOne));
  auto reply = good;
  reply[bootp::kOp] = 2;
  EXPECT_FALSE(IsServable(reply));
  auto longHw = good;
  longHw[bootp::kHlen] = 16;
  EXPECT_FALSE(IsServable(longHw));
  auto relayed = good;
  // A nonzero giaddr marks the request as relayed, and relayed requests are not served.
  StoreBe32(relayed.data() + bootp::kGiaddr, Ip("198.51.100.1"));
  EXPECT_FALSE(IsServable(relayed));
  auto anyHtype = good;
  anyHtype[bootp::kHtype] = 6;  // not examined
  EXPECT_TRUE(IsServable(anyHtype));
}

class BuildReplyTest : public ::testing::Test {
 protected:
  // BuildReply writes into a kMaxReplySize buffer and returns how many bytes it used. Only those
  // bytes are kept.
  std::vector<uint8_t> Build(uint8_t type, std::optional<uint32_t> yiaddr) {
    std::array<uint8_t, kMaxReplySize> out{};
    size_t n = BuildReply(request, type, yiaddr, settings, out);
    return {out.begin(), out.begin() + n};
  }
  void SetUp() override {
    // Every field is set to a recognisable nonzero value, so the tests can see which fields a
    // reply copies, clears or replaces. The flags field gets the broadcast bit 0x8000.
    request = Dhcp4Client(MacOf(9)).RequestRenewing(Ip("192.0.2.50"));
    StoreBe32(request.data() + bootp::kXid, 0xdeadbeef);
    StoreBe16(request.data() + bootp::kSecs, 7);
    StoreBe16(request.data() + bootp::kFlags, 0x8000);
    StoreBe32(request.data() + bootp::kYiaddr, Ip("192.0.2.77"));
    StoreBe32(request.data() + bootp::kSiaddr, Ip("192.0.2.78"));
    request[bootp::kSname] = 's';
    request[bootp::kFile] = 'f';
    request[bootp::kHops] = 1;
    settings.lanIp = Ip("192.0.2.1");
    settings.lanMask = Ip("255.255.255.0");
  }
  std::vector<uint8_t> request;
  ReplySettings settings;
};

TEST_F(BuildReplyTest, OfferIs250BytesWithTheFixedPartCleared) {
  auto offer = Build(kDhcpOffer, Ip("192.0.2.100"));
  ASSERT_EQ(offer.size(), kShortReplySize);
  // Byte for byte: the request's fixed part with the reply's changes.
  std::vector<uint8_t> expected(request.begin(), request.begin() + bootp::kFixedSize);
  expected[bootp::kOp] = 2;
  for (size_t i : {bootp::kSecs, bootp::kSecs + 1, bootp::kFlags, bootp::kFlags + 1}) expected[i] = 0;
  for (size_t field : {bootp::kCiaddr, bootp::kSiaddr, bootp::kGiaddr}) StoreBe32(expected.data() + field, 0);
  StoreBe32(expected.data() + bootp::kYiaddr, Ip("192.0.2.100"));
  expected.insert(expected.end(), {99, 130, 83, 99, 53, 1, 2, 54, 4, 192, 0, 2, 1, 255});
  EXPECT_EQ(offer, expected);
}

TEST_F(BuildReplyTest, NakKeepsTheRequestsYiaddr) {
  auto nak = Build(kDhcpNak, std::nullopt);
  ASSERT_EQ(nak.size(), kShortReplySize);
  EXPECT_EQ(LoadBe32(nak.data() + bootp::kYiaddr), Ip("192.0.2.77"));
  // Offset 242 is the value of option 53, after the 236-byte fixed part, the 4-byte cookie and the
  // option's code and length bytes. Offset 249 is the end option, the last of 250 bytes.
  EXPECT_EQ(nak[242], kDhcpNak);
  EXPECT_EQ(nak[249], 255);
}

TEST_F(BuildReplyTest, AckOptionBlockInItsOrder) {
  auto plain = test::DecodeReply(Build(kDhcpAck, Ip("192.0.2.100")));
  ASSERT_TRUE(plain);
  // The ACK's options come in this order: type, server id, lease time (51), mask (1), NetBIOS node
  // type (46), end. The lease time is all ones.
  EXPECT_EQ(plain->codes, (std::vector<uint8_t>{53, 54, 51, 1, 46, 255}));
  EXPECT_EQ(plain->lease, 0xFFFFFFFFu);
  EXPECT_EQ(plain->mask, Ip("255.255.255.0"));
  // 249 bytes cover everything up to the server id option. Then come 6 bytes for option 51, 6 for
  // the mask, 3 for option 46 and 1 for the end option, 265 in all.
  EXPECT_EQ(plain->length, 249u + 6 + 6 + 3 + 1);

  // Zero entries in the gateway, DNS and WINS lists are left out, and the rest keep their order.
  // Routers (3), DNS (6) and WINS (44) then appear between the mask and option 46.
  settings.gateway = {0, Ip("192.0.2.1"), 0, Ip("192.0.2.2")};
  settings.dns = {Ip("198.51.100.53"), 0, 0, 0};
  settings.wins = {0, Ip("192.0.2.3")};
  auto full = test::DecodeReply(Build(kDhcpAck, Ip("192.0.2.100")));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->codes, (std::vector<uint8_t>{53, 54, 51, 1, 3, 6, 44, 46, 255}));
  EXPECT_EQ(full->routers, (std::vector<uint32_t>{Ip("192.0.2.1"), Ip("192.0.2.2")}));
  EXPECT_EQ(full->dns, (std::vector<uint32_t>{Ip("198.51.100.53")}));
  EXPECT_EQ(full->wins, (std::vector<uint32_t>{Ip("192.0.2.3")}));
}

}  // namespace
}  // namespace zr::dhcp
