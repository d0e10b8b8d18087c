/*
 * Exercises the dispatcher against a fake driver link and handlers that record each call. Each
 * test wraps an IP packet in a record, copies it into a slot-sized buffer and checks three things:
 * the result code, which handler ran with what PacketInfo, and what the driver sent. The cases
 * cover classification by adapter, kind and protocol, and length checks that refuse a packet
 * before any handler reads it. They also cover finishing unfinished checksums on non-TCP traffic,
 * LAN packets to a line's own address, and the fragment cache that gives later fragments the first
 * fragment's ports.
 */
#include "nat/core/Dispatch.h"

#include <gtest/gtest.h>

#include "nat/core/fake_driver_link.h"
#include "platform/clock/fake_clock.h"
#include "tests/nat/core/record_builder.h"
#include "tests/nat/core/recording_handlers.h"

namespace zr::nat {
namespace {

using test::IpPacket;
using test::IpFields;
using test::Record;

constexpr uint32_t kLan = 2, kLine1 = 3, kLine2 = 4;

class DispatchTest : public ::testing::Test {
 protected:
  // The dispatcher is declared after driver, handlers and clock, so they are built before it takes
  // them.
  DispatchTest() : dispatcher(driver, handlers, clock) {
    driver.Bindings().lanAdapter = kLan;
    driver.Bindings().lineAdapter[0] = kLine1;
    driver.Bindings().lineIp[0] = test::Ip("198.51.100.12");
    driver.Bindings().lineAdapter[1] = kLine2;
    driver.Bindings().lineIp[1] = test::Ip("203.0.113.9");
  }

  // Dispatches a record from a slot-sized buffer, as the handle thread does.
  int Dispatch(const std::vector<uint8_t>& record) {
    // Zero-filling to full capacity makes the view's size the slot's, not the record's, so a frame
    // length beyond the slot can be told apart from a short record.
    slot.assign(kSlotRecordCapacity, 0);
    std::copy(record.begin(), record.end(), slot.begin());
    PacketRecord view(slot.data(), slot.size());
    return dispatcher.Dispatch(view);
  }
  // An empty string stands for "no call", matching the cases that expect no handler.
  std::string LastHandler() const { return handlers.calls.empty() ? "" : handlers.calls.back().handler; }

  FakeDriverLink driver;
  test::RecordingHandlers handlers;
  // The first fragment's expected expiry of 6000 lies 5000 after this start time.
  FakeClock clock{1000};
  Dispatcher dispatcher;
  std::vector<uint8_t> slot;
};

TEST_F(DispatchTest, ClassifiesByLineKindAndProtocol) {
  struct Case {
    uint32_t adapter;
    uint32_t kind;
    uint8_t protocol;
    const char* handler;  // "" when no handler is called
    int result;
  };
  // Kind 8 selects the Dnat handlers on either side, and neither side has a kind 8 ICMP handler.
  // Protocols other than 1, 6 and 17 get kOtherProtocol whatever the adapter.
  const Case cases[] = {
      {kLan, 7, 1, "OutboundIcmp", kDispatched},
      {kLan, 7, 6, "OutboundTcp", kDispatched},
      {kLan, 7, 17, "OutboundUdp", kDispatched},
      {kLan, 8, 6, "DnatReplyTcp", kDispatched},
      {kLan, 8, 17, "DnatReplyUdp", kDispatched},
      {kLan, 8, 1, "", kNoHandler},
      {kLine1, 7, 1, "InboundIcmp", kDispatched},
      {kLine1, 7, 6, "InboundTcp", kDispatched},
      {kLine2, 7, 17, "InboundUdp", kDispatched},
      {kLine2, 8, 6, "DnatInboundTcp", kDispatched},
      {kLine1, 8, 17, "DnatInboundUdp", kDispatched},
      {kLine1, 8, 1, "", kNoHandler},
      {kLan, 7, 47, "", kOtherProtocol},
      {kLine1, 7, 50, "", kOtherProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "adapter " << c.adapter << " kind " << c.kind << " protocol " << int(c.protocol));
    handlers.calls.clear();
    IpFields fields;
    fields.protocol = c.protocol;
    EXPECT_EQ(Dispatch(Record(IpPacket(fields), c.adapter, c.kind)), c.result);
    EXPECT_EQ(LastHandler(), c.handler);
  }
}

// A UDP datagram (or any fragment) marked with an unfinished checksum
// reaches its handler finished and unmarked; a whole TCP packet keeps its
// state for the send.
TEST_F(DispatchTest, FinishesWhatOnlyTcpCarriesUnfinished) {
  IpFields udp;
  udp.protocol = 17;
  udp.payload = 30;
  std::vector<uint8_t> record = Record(IpPacket(udp), kLan);
  // l4 skips the record prefix and the 20-byte IP header; UDP bytes 4-5 are the length and 6-7 the
  // checksum.
  uint8_t* l4 = record.data() + kRecordIp + 20;
  StoreBe16(l4 + 4, 30);
  StoreBe16(l4 + 6, 0x1234);  // a pseudo-header sum, whatever its value
  // Both offload flags are set, and the check expects both to be cleared once the checksum is
  // finished.
  record[kRecordOffload] = kOffloadChecksumPartial | kOffloadAggregate;
  EXPECT_EQ(Dispatch(record), kDispatched);
  EXPECT_EQ(slot[kRecordOffload], 0);
  // Adds the pseudo header (the addresses at IP bytes 12-19, protocol 17, length 30) and the
  // 30-byte datagram in 16-bit words; a finished checksum makes the folded sum 0xFFFF.
  uint32_t sum = 0;
  for (size_t i = 12; i < 20; i += 2) sum += LoadBe16(slot.data() + kRecordIp + i);
  sum += 17 + 30;
  for (size_t i = 0; i < 30; i += 2) sum += LoadBe16(slot.data() + kRecordIp + 20 + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu) << "the UDP checksum is complete";

  IpFields tcp;
  tcp.payload = 40;
  record = Record(IpPacket(tcp), kLan);
  // A whole TCP packet keeps the partial flag, so the sender can finish the checksum after
  // translation.
  record[kRecordOffload] = kOffloadChecksumPartial;
  EXPECT_EQ(Dispatch(record), kDispatched);
  EXPECT_EQ(slot[kRecordOffload], kOffloadChecksumPartial);
}

TEST_F(DispatchTest, RefusesWhatTheHandlersCouldNotReadSafely) {
  struct Case {
    const char* what;
    IpFields fields;
    int result;
  };
  auto with = [](auto change) {
    IpFields s;
    change(s);
    return s;
  };
  // The pairs mark each minimum: ICMP needs 8 bytes, TCP 20 and UDP 8. In the padded case the
  // total length is 4 short of the frame, so TCP sees 24 - 4 = 20 bytes and passes. A first
  // fragment must still hold the whole TCP header.
  const Case cases[] = {
      {"IHL below 5", with([](IpFields& s) { s.ihlWords = 4; }), kBadIpHeader},
      {"total length beyond the frame", with([](IpFields& s) { s.totalLengthDelta = 1; }), kBadIpHeader},
      {"total length inside the header", with([](IpFields& s) { s.totalLengthDelta = -21; }), kBadIpHeader},
      {"ICMP with 7 bytes", with([](IpFields& s) { s.protocol = 1; s.payload = 7; }), kShortIcmp},
      {"ICMP with 8 bytes", with([](IpFields& s) { s.protocol = 1; s.payload = 8; }), kDispatched},
      {"TCP with 19 bytes", with([](IpFields& s) { s.payload = 19; }), kShortTransport},
      {"TCP with 20 bytes", with([](IpFields& s) { s.payload = 20; }), kDispatched},
      {"UDP with 7 bytes", with([](IpFields& s) { s.protocol = 17; s.payload = 7; }), kShortTransport},
      {"UDP with 8 bytes", with([](IpFields& s) { s.protocol = 17; s.payload = 8; }), kDispatched},
      {"frame padded past the total length", with([](IpFields& s) { s.totalLengthDelta = -4; s.payload = 24; }), kDispatched},
      {"first fragment that cuts the TCP header", with([](IpFields& s) { s.flagsFragment = 0x2000; s.payload = 8; }),
       kShortTransport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    handlers.calls.clear();
    EXPECT_EQ(Dispatch(Record(IpPacket(c.fields))), c.result);
    // A handler runs exactly once on kDispatched and never on a refusal.
    EXPECT_EQ(handlers.calls.size(), c.result == kDispatched ? 1u : 0u);
  }

  // A frame shorter than an IP header, version 6 in the version nibble, and
  // a TCP data offset beyond the segment.
  auto shortIp = IpPacket(IpFields{});
  shortIp.resize(19);
  EXPECT_EQ(Dispatch(Record(shortIp)), kBadIpHeader);
  auto v6 = IpPacket(IpFields{});
  // 0x65 keeps IHL 5, so only the version nibble is wrong.
  v6[0] = 0x65;
  EXPECT_EQ(Dispatch(Record(v6)), kBadIpHeader);
  auto offset = IpPacket(IpFields{});
  // A data offset of 6 words claims a 24-byte header, more than the segment holds.
  offset[20 + 12] = 0x60;
  EXPECT_EQ(Dispatch(Record(offset)), kShortTransport);
  // A frame length that claims more than the slot holds.
  auto huge = Record(IpPacket(IpFields{}));
  // Record bytes 16-19 hold the frame length, little-endian; 5000 claims more than the slot's
  // capacity.
  StoreLe32(huge.data() + 16, 5000);
  EXPECT_EQ(Dispatch(huge), kBadIpHeader);
}

TEST_F(DispatchTest, FillsPacketInfo) {
  IpFields tcp;
  // With IHL 6 there are 4 bytes of options, so the ports must be read at byte 24.
  tcp.ihlWords = 6;  // options: the ports sit after them
  tcp.srcPort = 40001;
  tcp.dstPort = 443;
  tcp.id = 0xBEEF;
  ASSERT_EQ(Dispatch(Record(IpPacket(tcp))), kDispatched);
  const PacketInfo& t = handlers.calls.back().info;
  EXPECT_EQ(t.protocolKind, kProtoTcp);
  EXPECT_EQ(t.fragmentState, kNotFragmented);
  EXPECT_EQ(t.srcIp, 0xC000020Au);
  EXPECT_EQ(t.dstIp, 0xC6120050u);
  EXPECT_EQ(t.srcPort, 40001);
  EXPECT_EQ(t.dstPort, 443);
  EXPECT_EQ(t.srcPortNet, htons(40001));
  EXPECT_EQ(t.dstPortNet, htons(443));
  // Unlike the ports, the IP id is kept only as it sits in the packet, in network order.
  EXPECT_EQ(t.ipId, htons(0xBEEF)) << "as in the packet";

  IpFields icmp;
  icmp.protocol = 1;
  // For ICMP the srcPort field's high and low bytes become the type and code.
  icmp.srcPort = 0x0800;  // echo request, code 0
  icmp.dstPort = 0x1234;  // identifier
  ASSERT_EQ(Dispatch(Record(IpPacket(icmp), kLine1)), kDispatched);
  const PacketInfo& i = handlers.calls.back().info;
  EXPECT_EQ(i.protocolKind, kProtoIcmp);
  EXPECT_EQ(i.icmpType, 8);
  EXPECT_EQ(i.icmpCode, 0);
  EXPECT_EQ(i.icmpId, 0x1234) << "the identifier, bytes 4 and 5 of the ICMP header";
  EXPECT_EQ(i.icmpIdNet, htons(0x1234));
}

TEST_F(DispatchTest, LanPacketForALineAddressGoesBackToTheHost) {
  IpFields fields;
  fields.dst = "203.0.113.9";  // line 2's own address
  EXPECT_EQ(Dispatch(Record(IpPacket(fields), kLan)), kHandedToHost);
  EXPECT_TRUE(handlers.calls.empty());
  ASSERT_EQ(driver.sent.size(), 1u);
  // The packet goes back with line -1, meaning no line, and flag 1, and no handler sees it.
  EXPECT_EQ(driver.sent[0].line, -1);
  EXPECT_EQ(driver.sent[0].flag, 1u);

  // Arriving on the line itself, the same address is inbound traffic.
  EXPECT_EQ(Dispatch(Record(IpPacket(fields), kLine2)), kDispatched);
  EXPECT_EQ(LastHandler(), "InboundTcp");
}

TEST_F(DispatchTest, FragmentsFollowTheirFirstFragment) {
  IpFields first;
  first.protocol = 17;
  // 0x2000 is more-fragments; the offset is in 8-byte units, so 185 is byte 1480 and 370 is byte
  // 2960.
  first.flagsFragment = 0x2000;  // more fragments, offset 0
  first.srcPort = 5353;
  first.dstPort = 53;
  IpFields middle = first;
  middle.flagsFragment = 0x2000 | 185;  // more fragments, offset 1480
  middle.srcPort = middle.dstPort = 0;  // payload bytes, not ports
  IpFields last = middle;
  last.flagsFragment = 370;

  // A later fragment before its first one is dropped.
  EXPECT_EQ(Dispatch(Record(IpPacket(middle))), kNoFirstFragment);

  ASSERT_EQ(Dispatch(Record(IpPacket(first))), kDispatched);
  EXPECT_EQ(handlers.calls.back().info.fragmentState, kFirstFragment);
  EXPECT_EQ(handlers.calls.back().info.fragmentExpiry, 6000u);

  ASSERT_EQ(Dispatch(Record(IpPacket(middle))), kDispatched);
  EXPECT_EQ(handlers.calls.back().info.fragmentState, kMiddleFragment);
  EXPECT_EQ(handlers.calls.back().info.dstPort, 53) << "the first fragment's ports";
  ASSERT_EQ(Dispatch(Record(IpPacket(last))), kDispatched);
  EXPECT_EQ(handlers.calls.back().info.fragmentState, kLastFragment);
  // The entry is not removed after the last fragment, so the repeated first fragment below
  // overwrites it and the size stays 1.
  EXPECT_EQ(dispatcher.Fragments().Size(), 1u) << "the entry stays after the last fragment";

  // The same first fragment again replaces the cached info.
  first.dstPort = 5060;
  ASSERT_EQ(Dispatch(Record(IpPacket(first))), kDispatched);
  ASSERT_EQ(Dispatch(Record(IpPacket(last))), kDispatched);
  EXPECT_EQ(handlers.calls.back().info.dstPort, 5060);
  EXPECT_EQ(dispatcher.Fragments().Size(), 1u);
}

TEST_F(DispatchTest, FragmentCacheEmptiesAbove100Entries) {
  IpFields first;
  first.flagsFragment = 0x2000;
  // 101 entries are kept. The 102nd store empties the cache first and then stores itself, leaving
  // one entry, so id 1's later fragment finds nothing.
  for (uint16_t id = 1; id <= 101; ++id) {
    first.id = id;
    ASSERT_EQ(Dispatch(Record(IpPacket(first))), kDispatched);
  }
  EXPECT_EQ(dispatcher.Fragments().Size(), 101u);
  first.id = 500;
  ASSERT_EQ(Dispatch(Record(IpPacket(first))), kDispatched);
  EXPECT_EQ(dispatcher.Fragments().Size(), 1u);

  IpFields later;
  later.flagsFragment = 100;
  later.id = 1;
  EXPECT_EQ(Dispatch(Record(IpPacket(later))), kNoFirstFragment);
  later.id = 500;
  EXPECT_EQ(Dispatch(Record(IpPacket(later))), kDispatched);
}

TEST(FragmentCacheTest, KeyAndBuckets) {
  const uint8_t id[2] = {0x34, 0x12};
  // The key is the source shifted up 16 bits plus the id read big-endian, so bytes {0x34, 0x12}
  // give 0x1234. Bucket drops the low 4 bits and then takes the result modulo 137.
  EXPECT_EQ(FragmentCache::Key(0xC000020A, id), (0xC000020Au << 16) + 0x1234u);
  EXPECT_EQ(FragmentCache::Bucket(0x1370), (0x1370u >> 4) % 137);
  FragmentCache cache;
  PacketInfo info{};
  // Keys that share a bucket stay apart.
  for (uint32_t k = 0; k < 5; ++k) {
    info.srcPort = static_cast<uint16_t>(k);
    // Keys k*137*16 shifted right by 4 give k*137, and k*137 mod 137 = 0, so all five land in
    // bucket 0 and must be told apart by key.
    cache.Store(k * 137 * 16, info);
  }
  for (uint32_t k = 0; k < 5; ++k) {
    ASSERT_NE(cache.Find(k * 137 * 16), nullptr);
    EXPECT_EQ(cache.Find(k * 137 * 16)->srcPort, k);
  }
  // A key never stored gives nullptr, not an entry from its bucket.
  EXPECT_EQ(cache.Find(7), nullptr);
}

}  // namespace
}  // namespace zr::nat
