// The Linux packet library over recording nftables, NFLOG, netlink and
// traffic-control layers: what a rule table becomes, when the kernel is
// asked, how a logged packet becomes a report, and what the QoS calls shape.
#include <gtest/gtest.h>

#include "firewall/NftRuleText.h"
#include "firewall/PacketLinux.h"
#include "firewall/QosShaping.h"
#include "platform/netlink/fake_netlink.h"
#include "platform/nflog/fake_nflog_reader.h"
#include "platform/nft/fake_nft.h"
#include "platform/tc/TcPlan.h"
#include "platform/tc/fake_traffic_control.h"
#include "tests/firewall/FirewallTestKit.h"

namespace zr::fw {
namespace {

using test::Ip;
using test::Rule;

// Builds the entry of one rule of the given kind, with id 7 unless given; pass selects its action.
RuleEntry Entry(uint8_t kind, bool pass, uint32_t id = 7) { return EntryOf(Rule(id, kind, true, pass)); }

// Each case starts from a default entry of its kind, changes some fields and checks the nft match
// text; nullopt means the entry can match nothing and is left out of its chain, as ChainCommands
// shows.
TEST(EntryMatch, FieldsOfTheThreeKinds) {
  struct Case {
    const char* what;
    uint8_t kind;
    std::function<void(RuleEntry&)> set;
    std::optional<std::string> want;
  } cases[] = {
      {"any TCP", kKindTcp, [](RuleEntry&) {}, "tcp flags & 0x3f != 0"},
      {"any UDP", kKindUdp, [](RuleEntry&) {}, "meta l4proto udp"},
      {"any ICMP", kKindIcmp, [](RuleEntry& e) { e.sourcePortFirst = e.sourcePortLast = 20; }, "meta l4proto icmp"},
      {"ranges", kKindUdp,
       [](RuleEntry& e) {
         e.sourceFirst = Ip("192.0.2.10");
         e.sourceLast = Ip("192.0.2.20");
         e.destinationFirst = e.destinationLast = Ip("198.51.100.1");
         e.destinationPortFirst = e.destinationPortLast = 53;
         e.sourcePortFirst = 1024;
       },
       "ip saddr 192.0.2.10-192.0.2.20 ip daddr 198.51.100.1 udp sport 1024-65535 udp dport 53"},
      {"SYN or ACK", kKindTcp, [](RuleEntry& e) { e.tcpFlags = 0x12; }, "tcp flags & 0x12 != 0"},
      {"echo request, any code", kKindIcmp,
       [](RuleEntry& e) {
         e.sourcePortFirst = 8;
         e.sourcePortLast = 20;
       },
       "icmp type 8"},
      {"type and code", kKindIcmp,
       [](RuleEntry& e) {
         e.sourcePortFirst = 3;
         e.sourcePortLast = 4;
       },
       "icmp type 3 icmp code 4"},
      {"empty address range", kKindTcp, [](RuleEntry& e) { e.sourceFirst = 5, e.sourceLast = 4; }, std::nullopt},
      {"empty port range", kKindUdp, [](RuleEntry& e) { e.destinationPortFirst = 9, e.destinationPortLast = 8; },
       std::nullopt},
      {"no flag", kKindTcp, [](RuleEntry& e) { e.tcpFlags = 0; }, std::nullopt},
      {"ICMP type 300", kKindIcmp, [](RuleEntry& e) { e.sourcePortFirst = 300, e.sourcePortLast = 20; }, std::nullopt},
  };
  for (const Case& c : cases) {
    RuleEntry e = Entry(c.kind, true);
    // For ICMP, sourcePortFirst carries the type and sourcePortLast the code, so both start at 0;
    // in the cases a code of 20 matches any code, and type and code both 20 match any ICMP packet.
    if (c.kind == kKindIcmp) e.sourcePortFirst = e.sourcePortLast = 0;
    c.set(e);
    // In the defaults seen here TCP flags are 0x3f and the last source port is 65535, which is why
    // "ranges" prints sport 1024-65535 and a single destination prints without a range.
    EXPECT_EQ(EntryMatch(c.kind, e), c.want) << c.what;
  }
}

TEST(ChainCommands, OneRuleAnEntryAndAVerdictChainThatLogsAtALimitedRate) {
  NftNames names;
  RuleEntry pass = Entry(kKindUdp, true, 8);
  pass.destinationPortFirst = pass.destinationPortLast = 53;
  RuleEntry never = Entry(kKindUdp, true, 9);
  never.sourceFirst = 2;
  never.sourceLast = 1;
  std::vector<RuleEntry> entries{pass, never, Entry(kKindUdp, false, 10)};
  // The table chain has one rule per entry that can match, in order, each jumping with goto to
  // that entry's verdict chain; the entry with source range 2..1 is dropped.
  EXPECT_EQ(ChainCommands(names, "tX", kKindUdp, entries),
            "add chain ip zr_fw tX\n"
            "add rule ip zr_fw tX udp dport 53 goto v1_8_1\n"
            "add rule ip zr_fw tX meta l4proto udp goto v1_10_0\n");
  // Verdict chains are named v<kind>_<id>_<action>, with TCP 0, UDP 1 and ICMP 2, and they log
  // with the prefix "zrfw kind id action" to NFLOG group 964, limited to 10 per second with a
  // burst of 20, before the verdict.
  EXPECT_EQ(VerdictChainCommands(names, kKindUdp, pass),
            "add chain ip zr_fw v1_8_1\n"
            "add rule ip zr_fw v1_8_1 limit rate 10/second burst 20 packets log prefix \"zrfw 1 8 1\" group 964\n"
            "add rule ip zr_fw v1_8_1 accept\n");
  EXPECT_EQ(VerdictChainName(kKindIcmp, Entry(kKindIcmp, false, 4000000000u)), "v2_4000000000_0");
  // The table chain name depends only on the kind and the entries, so identical tables get the
  // same chain, while a different kind, action or entry count gives another name.
  EXPECT_EQ(ChainNameFor(kKindUdp, entries), ChainNameFor(kKindUdp, entries));
  EXPECT_NE(ChainNameFor(kKindUdp, entries), ChainNameFor(kKindTcp, entries));
  entries[2].action = 1;
  EXPECT_NE(ChainNameFor(kKindUdp, entries), ChainNameFor(kKindUdp, std::span(entries).first(2)));
}

// Builds a bare IPv4 header: version 4 with the given header length, the fragment field in bytes 6
// and 7, the protocol in byte 9, fixed addresses and all else zero, followed by the given layer-4
// bytes.
std::vector<uint8_t> Ipv4(uint8_t protocol, std::vector<uint8_t> l4, uint16_t fragment = 0, uint8_t ihl = 5) {
  std::vector<uint8_t> p(ihl * 4, 0);
  p[0] = static_cast<uint8_t>(0x40 | ihl);
  p[6] = static_cast<uint8_t>(fragment >> 8);
  p[7] = static_cast<uint8_t>(fragment);
  p[9] = protocol;
  uint8_t src[] = {192, 0, 2, 10}, dst[] = {198, 51, 100, 1};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

TEST(ParseRuleHit, PrefixAndPacket) {
  // The layer-4 bytes give ports 0x9c40 = 40000 and 0x17 = 23; the third argument 0x10003 shows up
  // as 3 in the report's third field.
  auto tcp = ParseRuleHit("zrfw 0 4000000000 0", Ipv4(6, {0x9c, 0x40, 0x00, 0x17}), 0x10003);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(*tcp, (RuleHitReport{0, kKindTcp, 3, 4000000000u, Ip("192.0.2.10"), Ip("198.51.100.1"), 40000, 23}));
  // The header length of 6 words shows the header options are skipped; ICMP type 8 and code 3 go
  // into sourcePort as 8 | 3 << 8 = 776.
  auto icmp = ParseRuleHit("zrfw 2 9 1", Ipv4(1, {8, 3}, 0, 6), 2);
  ASSERT_TRUE(icmp);
  EXPECT_EQ(icmp->sourcePort, 8 | (3 << 8));
  EXPECT_EQ(icmp->action, 1);
  // A later fragment has no ports; a first fragment of a short packet neither.
  EXPECT_EQ(ParseRuleHit("zrfw 1 9 1", Ipv4(17, {0, 53, 0, 53}, 0x0010), 2)->sourcePort, 0);
  EXPECT_EQ(ParseRuleHit("zrfw 1 9 1", Ipv4(17, {0, 53}), 2)->destinationPort, 0);

  struct Bad {
    const char* prefix;
    std::vector<uint8_t> packet;
  } bad[] = {
      {"zrfw 0 7 0", {}},
      {"zrfw 0 7 0", std::vector<uint8_t>(19, 0x45)},
      {"zrfw 0 7 0", Ipv4(6, {}, 0, 5) /* ok */},
      {"zrfw 3 7 0", Ipv4(6, {1, 2, 3, 4})},
      {"zrfw 0 7 2", Ipv4(6, {1, 2, 3, 4})},
      {"zrfw 0 7", Ipv4(6, {1, 2, 3, 4})},
      {"zrfw 0 7 0 x", Ipv4(6, {1, 2, 3, 4})},
      {"zrfw 0 99999999999 0", Ipv4(6, {1, 2, 3, 4})},
      {"other 0 7 0", Ipv4(6, {1, 2, 3, 4})},
  };
  for (size_t i = 0; i < std::size(bad); ++i) {
    auto r = ParseRuleHit(bad[i].prefix, bad[i].packet, 1);
    if (i == 2) {
      EXPECT_TRUE(r) << i;  // a whole header without ports still names the rule
    } else {
      EXPECT_FALSE(r) << i << " " << bad[i].prefix;
    }
  }
  auto v6 = Ipv4(6, {1, 2, 3, 4});
  // Version 6 in the first byte is refused, as is a header length of 15 words in a 24-byte packet,
  // or of 4 words, which is below the 5-word minimum.
  v6[0] = 0x65;
  EXPECT_FALSE(ParseRuleHit("zrfw 0 7 0", v6, 1));
  auto longIhl = Ipv4(6, {1, 2, 3, 4});
  longIhl[0] = 0x4F;  // a header of 60 bytes in 24
  EXPECT_FALSE(ParseRuleHit("zrfw 0 7 0", longIhl, 1));
  auto shortIhl = Ipv4(6, {1, 2, 3, 4});
  shortIhl[0] = 0x44;
  EXPECT_FALSE(ParseRuleHit("zrfw 0 7 0", shortIhl, 1));
}

class PacketLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // lo (1), lan0 (2), wan1 (3) and the point-to-point ppp0 (7); lo is marked as loopback, and
    // the adapter list test shows it is not listed.
    netlink.interfaces = {FakeNetlink::Ethernet(1, "lo", {}, {{"127.0.0.1", 8}}),
                          FakeNetlink::Ethernet(2, "lan0", test::kLanMac, {{"192.0.2.1", 24}}),
                          FakeNetlink::Ethernet(3, "wan1", test::kWan1Mac, {{"198.51.100.2", 24}}),
                          FakeNetlink::Ppp(7, "ppp0", "198.18.5.1", "198.18.5.254")};
    netlink.interfaces[0].hwType = kHwLoopback;
    packet = MakePacketOver({&nft, &nflog, &netlink}, {});
  }
  // Builds a table of one kind for one adapter and returns the library's result, 1 for taken.
  uint32_t Set(uint32_t adapter, uint8_t kind, std::vector<RuleEntry> entries) {
    auto table = MakeRuleTable(kind, entries);
    SetRuleTableAdapter(table, adapter);
    return packet->SetFwRuleTable(table);
  }
  static bool Has(const std::string& batch, const std::string& part) { return batch.find(part) != std::string::npos; }
  static int Count(const std::string& batch, const std::string& part) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches are counted too.
    for (size_t at = batch.find(part); at != std::string::npos; at = batch.find(part, at + 1)) ++n;
    return n;
  }

  FakeNft nft;
  FakeNflogReader nflog;
  FakeNetlink netlink;
  std::unique_ptr<Packet> packet;
};

TEST_F(PacketLinuxTest, NothingWithoutInitializeAndAnEarlierRunsTableIsReplacedAtTheFirstChange) {
  // Before FwInitialize a table is refused and nothing reaches nft.
  EXPECT_EQ(Set(2, kKindTcp, {Entry(kKindTcp, true)}), 0u);
  EXPECT_TRUE(nft.batches.empty());
  ASSERT_EQ(packet->FwInitialize(0), 1u);
  ASSERT_EQ(nft.batches.size(), 1u);
  EXPECT_EQ(nft.batches[0], "add table ip zr_fw\n");  // what an earlier run left still holds
  ASSERT_EQ(Set(2, kKindTcp, {Entry(kKindTcp, true)}), 1u);
  ASSERT_EQ(nft.batches.size(), 2u);
  const std::string& b = nft.batches[1];
  // The first change adds, deletes and adds the table again, so the batch starts empty whether or
  // not an earlier run's table is there.
  EXPECT_EQ(b.rfind("add table ip zr_fw\ndelete table ip zr_fw\nadd table ip zr_fw\n", 0), 0u);
  EXPECT_TRUE(Has(b, "add chain ip zr_fw prerouting { type filter hook prerouting priority -350; policy accept; }"));
  // Dispatch is one verdict map keyed by input interface index and protocol: 2 . 6 is lan0 with
  // TCP.
  EXPECT_TRUE(Has(b, "add rule ip zr_fw prerouting iif . meta l4proto vmap { 2 . 6 : goto t"));
  // Replies to the own addresses are accepted for TCP and UDP destination ports 50000-59999 and
  // for the listed ICMP types.
  EXPECT_TRUE(Has(b, "add rule ip zr_fw replies meta l4proto { tcp, udp } th dport 50000-59999 accept\n"));
  EXPECT_TRUE(Has(b, "add rule ip zr_fw replies icmp type { 0, 3, 4, 5, 11, 12 } accept\n"));
  EXPECT_TRUE(Has(b, "add rule ip zr_fw ppp_replies ip daddr @ppp_own jump replies\n"));
  // Replies are let through before any table is looked at.
  EXPECT_LT(b.find("prerouting iif . ip daddr @own jump replies"), b.find("vmap"));
  // Every point-to-point link is a dial-up link: PPP (512) and tun (65534).
  EXPECT_LT(b.find("prerouting meta iiftype { 512, 65534 } jump ppp_replies"), b.find("vmap"));
  // A verdict chain exists before the table chain that goes to it.
  EXPECT_LT(b.find("add chain ip zr_fw v0_7_1\n"), b.find("goto v0_7_1"));

  // When nft refuses the batch, FwInitialize reports 0.
  nft.failure = MakeError(EPERM, "nft: Operation not permitted");
  auto refused = MakePacketOver({&nft, &nflog, &netlink}, {});
  EXPECT_EQ(refused->FwInitialize(0), 0u);
}

TEST_F(PacketLinuxTest, AReloadIsOneTransactionAndIdenticalTablesShareAChain) {
  ASSERT_EQ(packet->FwInitialize(0), 1u);
  std::vector<RuleEntry> wan{Entry(kKindUdp, true, 1), Entry(kKindUdp, false, 2)};
  packet->BeginRuleUpdate();
  packet->ClearFwRuleTable(3, kClearAllKinds);
  Set(3, kKindUdp, wan);
  // Between BeginRuleUpdate and EndRuleUpdate tables only collect; EndRuleUpdate sends one batch
  // with all of them.
  Set(kDialUpHandle, kKindUdp, wan);
  Set(2, kKindTcp, {Entry(kKindTcp, true)});
  EXPECT_EQ(nft.batches.size(), 1u);  // held back
  packet->EndRuleUpdate();
  ASSERT_EQ(nft.batches.size(), 2u);
  const std::string b = nft.batches[1];
  EXPECT_EQ(Count(b, "\nadd chain ip zr_fw t"), 2);  // the shared UDP chain and the LAN TCP chain
  std::string udpChain = ChainNameFor(kKindUdp, wan);
  // wan1 (3) with UDP (17) and dial-up links, matched by interface type, go to the same chain,
  // since their entries are identical.
  EXPECT_TRUE(Has(b, "3 . 17 : goto " + udpChain));
  EXPECT_TRUE(Has(b, "meta iiftype { 512, 65534 } meta l4proto vmap { 17 : goto " + udpChain + " }"));

  // The same reload again changes nothing, so nothing is sent.
  packet->BeginRuleUpdate();
  packet->ClearFwRuleTable(3, kClearAllKinds);
  Set(3, kKindUdp, wan);
  packet->EndRuleUpdate();
  EXPECT_EQ(nft.batches.size(), 2u);

  // One changed rule: one new chain, the old one removed after the switch.
  wan[1].action = 1;
  packet->BeginRuleUpdate();
  Set(3, kKindUdp, wan);
  Set(kDialUpHandle, kKindUdp, wan);
  packet->EndRuleUpdate();
  ASSERT_EQ(nft.batches.size(), 3u);
  const std::string c = nft.batches[2];
  // A change flushes the dispatch chain and rebuilds it, so the new chain is in use before the old
  // one is deleted.
  EXPECT_EQ(c.rfind("flush chain ip zr_fw prerouting\n", 0), 0u);
  EXPECT_EQ(Count(c, "\nadd chain ip zr_fw t"), 1);
  EXPECT_TRUE(Has(c, "delete chain ip zr_fw " + udpChain + "\n"));
  EXPECT_LT(c.find("vmap"), c.find("delete chain"));
  // Entry 2's verdict changed: its new verdict chain comes, the old one goes
  // after the table chain that went to it; entry 1's stays.
  EXPECT_TRUE(Has(c, "add chain ip zr_fw v1_2_1\n"));
  EXPECT_LT(c.find("delete chain ip zr_fw " + udpChain + "\n"), c.find("delete chain ip zr_fw v1_2_0\n"));
  EXPECT_FALSE(Has(c, "add chain ip zr_fw v1_1_1\n"));
  EXPECT_FALSE(Has(c, "delete chain ip zr_fw v1_1_1\n"));
  EXPECT_FALSE(Has(c, "delete chain ip zr_fw " + ChainNameFor(kKindTcp, std::vector<RuleEntry>{Entry(kKindTcp, true)})));
}

TEST_F(PacketLinuxTest, ClearingRemovesTheAdaptersDispatchAndARefusedBatchKeepsThePrevious) {
  ASSERT_EQ(packet->FwInitialize(0), 1u);
  Set(2, kKindTcp, {Entry(kKindTcp, true)});
  Set(3, kKindTcp, {Entry(kKindTcp, false)});
  // Clearing lan0's tables removes only its entries from the map; wan1's stay.
  ASSERT_EQ(packet->ClearFwRuleTable(2, kClearAllKinds), 1u);
  const std::string b = nft.batches.back();
  EXPECT_FALSE(Has(b, "2 . 6 :"));
  EXPECT_TRUE(Has(b, "3 . 6 :"));
  // A kind selector of 9 is refused.
  EXPECT_EQ(packet->ClearFwRuleTable(2, 9), 0u);

  size_t before = nft.batches.size();
  // The next batch is refused, so the table set for it is reported as 0.
  nft.refuseCount = 1;
  EXPECT_EQ(Set(3, kKindTcp, {Entry(kKindTcp, true)}), 0u);
  // The next change is built against what the kernel holds: the refused
  // table is not assumed to be there.
  ASSERT_EQ(Set(3, kKindUdp, {Entry(kKindUdp, true)}), 1u);
  ASSERT_EQ(nft.batches.size(), before + 2);
  const std::string next = nft.batches.back();
  EXPECT_TRUE(Has(next, "3 . 6 : goto " + ChainNameFor(kKindTcp, std::vector<RuleEntry>{Entry(kKindTcp, false)})));
  // Adapter handle 0 and kind 3 are refused.
  EXPECT_EQ(Set(0, kKindTcp, {}), 0u);
  EXPECT_EQ(Set(3, 3, {}), 0u);
}

TEST_F(PacketLinuxTest, OwnAddressesFillTheReplySets) {
  ASSERT_EQ(packet->FwInitialize(0), 1u);
  AddressRecord wan{3, {Ip("198.51.100.2"), Ip("198.51.100.3")}};
  ASSERT_EQ(packet->SetAdapterIPAddress(EncodeAddressRecord(wan)), 1u);
  // Addresses of a listed adapter go into the own set as adapter . address pairs.
  EXPECT_TRUE(Has(nft.batches.back(), "add element ip zr_fw own { 3 . 198.51.100.2, 3 . 198.51.100.3 }"));
  size_t before = nft.batches.size();
  ASSERT_EQ(packet->SetAdapterIPAddress(EncodeAddressRecord(wan)), 1u);
  // Repeating an unchanged record sends no batch.
  EXPECT_EQ(nft.batches.size(), before);  // unchanged
  ASSERT_EQ(packet->SetAdapterIPAddress(EncodeAddressRecord(AddressRecord{kDialUpHandle, {Ip("198.18.5.1")}})), 1u);
  // Dial-up addresses go into ppp_own without an adapter.
  EXPECT_TRUE(Has(nft.batches.back(), "add element ip zr_fw ppp_own { 198.18.5.1 }"));
}

TEST_F(PacketLinuxTest, AdapterListHasTheInterfacesAndTheDialUpAdapterUnderBothNames) {
  auto list = packet->PacketGetLowerAdapterInfo();
  ASSERT_TRUE(list);
  auto adapters = DecodeAdapterList(*list);
  ASSERT_EQ(adapters.size(), 4u);
  EXPECT_EQ(adapters[0], (AdapterEntry{2, test::kLanMac, "lan0"}));
  EXPECT_EQ(adapters[1], (AdapterEntry{3, test::kWan1Mac, "wan1"}));
  // The dial-up adapter has no MAC and is listed once under each of two names; the PPP interface
  // itself is not listed.
  EXPECT_EQ(adapters[2], (AdapterEntry{kDialUpHandle, {}, "TARVEXS_NDIS_WAN_ADAPTER"}));
  EXPECT_EQ(adapters[3], (AdapterEntry{kDialUpHandle, {}, "\\DEVICE\\NDISWANIP"}));
  netlink.listFailure = MakeError(EPERM, "denied");
  // When netlink cannot list the interfaces, no list is returned.
  EXPECT_FALSE(packet->PacketGetLowerAdapterInfo());
}

TEST_F(PacketLinuxTest, HitsReachTheCallbackAsReports) {
  ASSERT_EQ(packet->FwInitialize(0), 1u);
  std::vector<std::vector<uint8_t>> got;
  ASSERT_EQ(packet->PacketSetReadFwLogPacketCallback(
                [&got](std::span<const uint8_t> r) {
                  got.emplace_back(r.begin(), r.end());
                  return 0u;
                },
                0),
            1u);
  // Registering the callback starts the NFLOG reader on group 964, copying kHitCopyBytes of each
  // packet.
  EXPECT_EQ(nflog.group, 964);
  EXPECT_EQ(nflog.copyBytes, kHitCopyBytes);
  packet->SetFwReadLogTimeOut(500);
  // The read timeout is passed to the reader's wait.
  EXPECT_EQ(nflog.waitMs, 500);
  ASSERT_TRUE(nflog.Deliver("zrfw 0 7 0", Ipv4(6, {0x9c, 0x40, 0x00, 0x17}), 3));
  ASSERT_TRUE(nflog.Deliver("zrfw 0 7 0", {0x45, 0}, 3));  // too short: dropped
  ASSERT_TRUE(nflog.Deliver("someone else", Ipv4(6, {1, 2, 3, 4}), 3));
  // Of three packets only the valid one with the library's own prefix reaches the callback.
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), kRuleHitReportSize);
  EXPECT_EQ(DecodeRuleHitReport(std::span<const uint8_t, kRuleHitReportSize>(got[0].data(), kRuleHitReportSize)).ruleId,
            7u);
  // A null callback stops the reader and still reports 1.
  ASSERT_EQ(packet->PacketSetReadFwLogPacketCallback(nullptr, 0), 1u);
  EXPECT_FALSE(nflog.running);

  nflog.startFailure = MakeError(EBUSY, "group taken");
  // A reader that fails to start makes the registration report 0.
  EXPECT_EQ(packet->PacketSetReadFwLogPacketCallback([](std::span<const uint8_t>) { return 0u; }, 0), 0u);
}

TEST_F(PacketLinuxTest, ExitRemovesTheTable) {
  ASSERT_EQ(packet->FwInitialize(0), 1u);
  Set(2, kKindTcp, {Entry(kKindTcp, true)});
  ASSERT_EQ(packet->FwExitInitialize(0), 1u);
  // The table is added before the delete so the delete finds a table even when none is there.
  EXPECT_EQ(nft.batches.back(), "add table ip zr_fw\ndelete table ip zr_fw\n");
  size_t before = nft.batches.size();
  // After exit, tables are refused and nothing is sent.
  EXPECT_EQ(Set(2, kKindTcp, {Entry(kKindTcp, true)}), 0u);  // after exit: nothing
  EXPECT_EQ(nft.batches.size(), before);
}

// --- shaping ---------------------------------------------------------------------

TEST(LineShapeOf, LevelRatesFromTheShares) {
  struct Case {
    const char* what;
    uint32_t bandwidth;
    std::array<uint32_t, 4> shares;
    std::array<uint32_t, 4> want;
  } cases[] = {
      {"shares within the base", 8000, {400, 300, 200, 100}, {3200, 2400, 1600, 800}},
      // The console's scales 1, 2, 4, 8: 1875 parts of 1000, cut to fit the line.
      {"shares above the base", 8000, {1000, 500, 250, 125}, {4266, 2133, 1066, 533}},
      {"a share of 0 still gets 1 kbit/s", 8000, {1000, 0, 0, 0}, {8000, 1, 1, 1}},
      {"a share kept from a larger base", 8000, {5000, 0, 0, 0}, {8000, 1, 1, 1}},
      {"the largest bandwidth", 0xFFFFFFFF, {1000, 1000, 1000, 1000}, {0x3FFFFFFF, 0x3FFFFFFF, 0x3FFFFFFF, 0x3FFFFFFF}},
      {"the smallest", 1, {1000, 500, 250, 125}, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    ProrateBlock block;
    block.adapter = 3;
    block.baseNumber = 1000;
    block.bandwidth = c.bandwidth;
    for (int i = 0; i < 4; ++i) block.levels[i] = {static_cast<uint32_t>(i), 1000, 1, c.shares[i]};
    TcLineShape shape = LineShapeOf(block, 9, c.bandwidth);
    EXPECT_EQ(shape.ifindex, 9u) << c.what;
    EXPECT_EQ(shape.rateKbit, c.bandwidth) << c.what;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(shape.levels[i].rateKbit, c.want[i]) << c.what << " level " << i + 1;
      // Every level may borrow up to the whole bandwidth of the line.
      EXPECT_EQ(shape.levels[i].ceilKbit, c.bandwidth) << c.what << " level " << i + 1;
    }
    EXPECT_TRUE(tc::ValidateShape(shape)) << c.what;
  }
}

// Encodes a console QoS entry into the raw bytes the library takes.
QosEntryBytes QosEntry(console::QosRuleEntry e) {
  QosEntryBytes bytes;
  console::EncodeQosRuleEntry(e, bytes);
  return bytes;
}

TEST(ServiceRulesOf, EntriesBecomeClassifiersInOrder) {
  console::QosRuleEntry send;
  send.level = 1;
  send.protocol = 6;
  send.remotePortFirst = send.remotePortLast = 5201;
  console::QosRuleEntry receive = send;
  receive.flags = 0x80 | 0x01;  // only the high bit counts
  receive.level = 2;
  receive.remoteFirst = Ip("198.51.100.0");
  receive.remoteLast = Ip("198.51.100.9");
  receive.linePortFirst = 40000;
  receive.linePortLast = 40003;
  console::QosRuleEntry never = send;  // an empty range matches nothing
  never.remotePortFirst = 9;
  never.remotePortLast = 8;
  // The entry with ports 9..8 matches nothing and is dropped; the others keep their order.
  auto rules = ServiceRulesOf(std::vector<QosEntryBytes>{QosEntry(send), QosEntry(never), QosEntry(receive)});
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 2u);
  TcServiceRule want;
  want.direction = TcDirection::kSending;
  want.level = 1;
  want.protocol = 6;
  want.remotePortFirst = want.remotePortLast = 5201;
  EXPECT_EQ((*rules)[0], want);
  want.direction = TcDirection::kReceiving;
  want.level = 2;
  want.remoteFirst = Ip("198.51.100.0");
  want.remoteLast = Ip("198.51.100.9");
  want.linePortFirst = 40000;
  want.linePortLast = 40003;
  EXPECT_EQ((*rules)[1], want);

  // Levels 0, 5 and 255 are refused, and the error names the entry by its position from 1.
  for (uint8_t level : {0, 5, 255}) {
    console::QosRuleEntry bad = send;
    bad.level = level;
    auto refused = ServiceRulesOf(std::vector<QosEntryBytes>{QosEntry(send), QosEntry(bad)});
    ASSERT_FALSE(refused) << int{level};
    EXPECT_NE(refused.error().text.find("QoS rule 2"), std::string::npos);
  }
}

class PacketShapingTest : public PacketLinuxTest {
 protected:
  void SetUp() override {
    PacketLinuxTest::SetUp();
    // Adds wan2 (4) and rebuilds the library with the traffic-control layer.
    netlink.interfaces.push_back(FakeNetlink::Ethernet(4, "wan2", test::kWan2Mac, {{"203.0.113.2", 24}}));
    packet = MakePacketOver({&nft, &nflog, &netlink, &tc}, {});
    ASSERT_EQ(packet->FwInitialize(0), 1u);
  }
  static ProrateBlock Block(uint32_t adapter, uint32_t bandwidth) {
    ProrateBlock b;
    b.adapter = adapter;
    b.baseNumber = 1000;
    b.bandwidth = bandwidth;
    const uint32_t shares[] = {400, 300, 200, 100};
    // Shares of 400, 300, 200 and 100 in a base of 1000, so on 8000 kbit/s the levels get 3200 to
    // 800.
    for (int i = 0; i < 4; ++i) b.levels[i] = {static_cast<uint32_t>(i), 1000, 1000 / shares[i], shares[i]};
    return b;
  }
  static std::vector<QosEntryBytes> TwoRules() {
    console::QosRuleEntry send, receive;
    send.level = 1;
    send.remotePortFirst = send.remotePortLast = 5201;
    receive = send;
    receive.flags = 0x80;
    return {QosEntry(send), QosEntry(receive)};
  }
  // What ApplyQos gives one line.
  uint32_t Line(uint32_t adapter, uint32_t bandwidth, std::vector<QosEntryBytes> rules = TwoRules()) {
    // The same order of calls a QoS load uses for one line; it stops at the first refused step and
    // returns 0.
    if (packet->ClearServiceRule() == 0 || packet->SetQOSProrate(EncodeProrateBlock(Block(adapter, bandwidth))) == 0)
      return 0;
    return packet->SetQosServiceRule(EncodeQosRuleList(adapter, rules));
  }
  void ShapeBoth() {
    packet->BeginQosUpdate();
    ASSERT_EQ(Line(3, 8000), 1u);
    ASSERT_EQ(Line(4, 1600), 1u);
    packet->EndQosUpdate(true);
    // Calls made so far are cleared, so a test sees only its own.
    tc.calls.clear();
  }
  FakeTrafficControl tc;
};

TEST_F(PacketShapingTest, ALoadShapesEveryLineWithoutTakingAnothersShaping) {
  // What a crashed run left on wan2 and on the LAN.
  ASSERT_TRUE(tc.ShapeLine(LineShapeOf(Block(2, 500), 2, 500)));
  tc.calls.clear();

  packet->BeginQosUpdate();
  ASSERT_EQ(Line(3, 8000), 1u);
  ASSERT_EQ(Line(4, 1600), 1u);
  packet->EndQosUpdate(true);
  // Each line is shaped with its rules when it is named, and only at the end are the lines that
  // were not named cleared, which removes lan0's leftover.
  EXPECT_EQ(tc.calls, (std::vector<std::string>{"shape 3 8000", "rules 3 2", "shape 4 1600", "rules 4 2",
                                                "clear all but 3 4"}));
  ASSERT_EQ(tc.lines.size(), 2u);
  const TcLineShape& wan1 = tc.lines.at(3).shape;
  EXPECT_EQ(wan1.levels[0].rateKbit, 3200u);
  EXPECT_EQ(wan1.levels[3].rateKbit, 800u);
  EXPECT_EQ(wan1.levels[3].ceilKbit, 8000u);
  ASSERT_EQ(tc.lines.at(3).rules.size(), 2u);
  EXPECT_EQ(tc.lines.at(3).rules[1].direction, TcDirection::kReceiving);
  EXPECT_EQ(tc.lines.at(4).rules.size(), 2u);

  // The same load again replaces each line in turn; nothing else moves.
  tc.calls.clear();
  packet->BeginQosUpdate();
  // Passing an empty rule list replaces wan1's rules with none.
  ASSERT_EQ(Line(3, 8000, {}), 1u);
  ASSERT_EQ(Line(4, 1600), 1u);
  packet->EndQosUpdate(true);
  EXPECT_EQ(tc.calls, (std::vector<std::string>{"shape 3 8000", "rules 3 0", "shape 4 1600", "rules 4 2",
                                                "clear all but 3 4"}));
  EXPECT_TRUE(tc.lines.at(3).rules.empty());
  EXPECT_EQ(tc.lines.at(4).rules.size(), 2u);
}

TEST_F(PacketShapingTest, QosOffClearsEveryLineWhenTheLoadEnds) {
  for (int lines : {2, 1}) {
    ShapeBoth();
    packet->BeginQosUpdate();
    for (int i = 0; i < lines; ++i) EXPECT_EQ(packet->ClearServiceRule(), 1u);
    // Inside a load, ClearServiceRule only records that QoS is off; the kernel is asked once, when
    // the load ends.
    EXPECT_TRUE(tc.calls.empty()) << lines;  // nothing until the load is over
    packet->EndQosUpdate(true);
    EXPECT_EQ(tc.calls, std::vector<std::string>{"clear all"}) << lines;
    EXPECT_TRUE(tc.lines.empty()) << lines;
  }
}

TEST_F(PacketShapingTest, ALoadThatStopsAtALineLeavesTheLinesAfterIt) {
  ShapeBoth();
  tc.missing.insert(3);  // wan1 is gone
  packet->BeginQosUpdate();
  // Shaping the missing wan1 fails, so Line stops after the shape call.
  EXPECT_EQ(Line(3, 4000), 0u);
  // A load that did not succeed ends without the final clear, so wan2 keeps its shaping.
  packet->EndQosUpdate(false);
  EXPECT_EQ(tc.calls, std::vector<std::string>{"shape 3 4000"});
  EXPECT_EQ(tc.lines.at(4).shape.rateKbit, 1600u);
  EXPECT_EQ(tc.lines.at(4).rules.size(), 2u);

  // Rules for a line that is not shaped, bad rules, a bandwidth of 0.
  tc.calls.clear();
  EXPECT_EQ(packet->SetQosServiceRule(EncodeQosRuleList(5, TwoRules())), 0u);
  console::QosRuleEntry bad;
  bad.level = 7;
  EXPECT_EQ(packet->SetQosServiceRule(EncodeQosRuleList(4, std::vector<QosEntryBytes>{QosEntry(bad)})), 0u);
  EXPECT_EQ(tc.lines.at(4).rules.size(), 2u);  // refused before the kernel was asked
  // A bandwidth of 0 reaches traffic control as a shape call and is refused.
  EXPECT_EQ(packet->SetQOSProrate(EncodeProrateBlock(Block(4, 0))), 0u);
  EXPECT_EQ(tc.calls, (std::vector<std::string>{"rules 5 2", "shape 4 0"}));
}

TEST_F(PacketShapingTest, AClearOutsideALoadAndTheExitRemoveEverything) {
  ShapeBoth();
  // Outside a load, a clear goes to the kernel at once.
  EXPECT_EQ(packet->ClearServiceRule(), 1u);
  EXPECT_EQ(tc.calls, std::vector<std::string>{"clear all"});
  EXPECT_TRUE(tc.lines.empty());
  ShapeBoth();
  ASSERT_EQ(packet->FwExitInitialize(0), 1u);
  EXPECT_EQ(tc.calls, std::vector<std::string>{"clear all"});
  EXPECT_TRUE(tc.lines.empty());
  // Not initialized: nothing reaches the kernel.
  EXPECT_EQ(packet->ClearServiceRule(), 0u);
  EXPECT_EQ(packet->SetQOSProrate(EncodeProrateBlock(Block(3, 8000))), 0u);
  // Only the exit's clear was recorded; both calls after exit were refused without reaching
  // traffic control.
  EXPECT_EQ(tc.calls.size(), 1u);

  tc.failure = MakeError(EPERM, "Operation not permitted");
  ASSERT_EQ(packet->FwInitialize(0), 1u);
  // A traffic-control failure makes the clear report 0.
  EXPECT_EQ(packet->ClearServiceRule(), 0u);

  // A library without traffic control refuses the shaping calls.
  auto without = MakePacketOver({&nft, &nflog, &netlink}, {});
  ASSERT_EQ(without->FwInitialize(0), 1u);
  EXPECT_EQ(without->ClearServiceRule(), 0u);
  EXPECT_EQ(without->SetQOSProrate(EncodeProrateBlock(Block(3, 8000))), 0u);
}

TEST_F(PacketShapingTest, DialUpLinksShareTheDialUpBandwidth) {
  netlink.interfaces.push_back(FakeNetlink::Ppp(9, "ppp1", "198.18.6.1", "198.18.6.254"));
  packet->BeginQosUpdate();
  ASSERT_EQ(Line(3, 8000), 1u);
  // Two dial-up lines in use: the handle is named twice with their sum.
  ASSERT_EQ(Line(kDialUpHandle, 2400), 1u);
  ASSERT_EQ(Line(kDialUpHandle, 2400), 1u);
  packet->EndQosUpdate(true);
  EXPECT_EQ(tc.calls.back(), "clear all but 3 7 9");
  ASSERT_EQ(tc.lines.count(7), 1u);
  EXPECT_EQ(tc.lines.at(7).shape.rateKbit, 1200u);
  EXPECT_EQ(tc.lines.at(9).shape.rateKbit, 1200u);
  EXPECT_EQ(tc.lines.at(9).rules.size(), 2u);
  EXPECT_EQ(tc.lines.at(3).shape.rateKbit, 8000u);

  // A link that comes up later is shaped when its address is reported; one
  // that went is forgotten.
  netlink.interfaces.erase(netlink.interfaces.begin() + 3);  // ppp0 (7)
  netlink.interfaces.push_back(FakeNetlink::Ppp(11, "ppp2", "198.18.7.1", "198.18.7.254"));
  tc.calls.clear();
  // An address report for the dial-up adapter shapes the new ppp2 (11) at 1200 kbit/s with the two
  // rules kept from the load.
  ASSERT_EQ(packet->SetAdapterIPAddress(EncodeAddressRecord(AddressRecord{kDialUpHandle, {Ip("198.18.7.1")}})), 1u);
  EXPECT_EQ(tc.calls, (std::vector<std::string>{"shape 11 1200", "rules 11 2"}));
  EXPECT_EQ(tc.lines.at(11).rules.size(), 2u);

  // A load without dial-up lines takes the links' shaping away.
  tc.calls.clear();
  packet->BeginQosUpdate();
  ASSERT_EQ(Line(3, 8000), 1u);
  packet->EndQosUpdate(true);
  // The load names no dial-up line, so only wan1 keeps its shaping.
  EXPECT_EQ(tc.calls.back(), "clear all but 3");
  tc.calls.clear();
  ASSERT_EQ(packet->SetAdapterIPAddress(EncodeAddressRecord(AddressRecord{kDialUpHandle, {Ip("198.18.7.2")}})), 1u);
  // With no dial-up shaping left, a new dial-up address shapes nothing.
  EXPECT_TRUE(tc.calls.empty());
}

}  // namespace
}  // namespace zr::fw
