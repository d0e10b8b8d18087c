// The Linux packet library over recording nftables, NFLOG and netlink
// layers: what a rule table becomes, when the kernel is asked, and how a
// logged packet becomes a report.
#include <gtest/gtest.h>

#include "firewall/NftRuleText.h"
#include "firewall/PacketLinux.h"
#include "platform/netlink/fake_netlink.h"
#include "platform/nflog/fake_nflog_reader.h"
#include "platform/nft/fake_nft.h"
#include "tests/firewall/FirewallTestKit.h"

namespace zr::fw {
namespace {

using test::Ip;
using test::Rule;

RuleEntry Entry(uint8_t kind, bool pass, uint32_t id = 7) { return EntryOf(Rule(id, kind, true, pass)); }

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
    if (c.kind == kKindIcmp) e.sourcePortFirst = e.sourcePortLast = 0;
    c.set(e);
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
  EXPECT_EQ(ChainCommands(names, "tX", kKindUdp, entries),
            "add chain ip zr_fw tX\n"
            "add rule ip zr_fw tX udp dport 53 goto v1_8_1\n"
            "add rule ip zr_fw tX meta l4proto udp goto v1_10_0\n");
  EXPECT_EQ(VerdictChainCommands(names, kKindUdp, pass),
            "add chain ip zr_fw v1_8_1\n"
            "add rule ip zr_fw v1_8_1 limit rate 10/second burst 20 packets log prefix \"zrfw 1 8 1\" group 964\n"
            "add rule ip zr_fw v1_8_1 accept\n");
  EXPECT_EQ(VerdictChainName(kKindIcmp, Entry(kKindIcmp, false, 4000000000u)), "v2_4000000000_0");
  EXPECT_EQ(ChainNameFor(kKindUdp, entries), ChainNameFor(kKindUdp, entries));
  EXPECT_NE(ChainNameFor(kKindUdp, entries), ChainNameFor(kKindTcp, entries));
  entries[2].action = 1;
  EXPECT_NE(ChainNameFor(kKindUdp, entries), ChainNameFor(kKindUdp, std::span(entries).first(2)));
}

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
  auto tcp = ParseRuleHit("zrfw 0 4000000000 0", Ipv4(6, {0x9c, 0x40, 0x00, 0x17}), 0x10003);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(*tcp, (RuleHitReport{0, kKindTcp, 3, 4000000000u, Ip("192.0.2.10"), Ip("198.51.100.1"), 40000, 23}));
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
    netlink.interfaces = {FakeNetlink::Ethernet(1, "lo", {}, {{"127.0.0.1", 8}}),
                          FakeNetlink::Ethernet(2, "lan0", test::kLanMac, {{"192.0.2.1", 24}}),
                          FakeNetlink::Ethernet(3, "wan1", test::kWan1Mac, {{"198.51.100.2", 24}}),
                          FakeNetlink::Ppp(7, "ppp0", "198.18.5.1", "198.18.5.254")};
    netlink.interfaces[0].hwType = kHwLoopback;
    packet = MakePacketOver({&nft, &nflog, &netlink}, {});
  }
  uint32_t Set(uint32_t adapter, uint8_t kind, std::vector<RuleEntry> entries) {
    auto table = MakeRuleTable(kind, entries);
    SetRuleTableAdapter(table, adapter);
    return packet->SetFwRuleTable(table);
  }
  static bool Has(const std::string& batch, const std::string& part) { return batch.find(part) != std::string::npos; }
  static int Count(const std::string& batch, const std::string& part) {
    int n = 0;
    for (size_t at = batch.find(part); at != std::string::npos; at = batch.find(part, at + 1)) ++n;
    return n;
  }

  FakeNft nft;
  FakeNflogReader nflog;
  FakeNetlink netlink;
  std::unique_ptr<Packet> packet;
};

TEST_F(PacketLinuxTest, NothingWithoutInitializeAndAnEarlierRunsTableIsReplacedAtTheFirstChange) {
  EXPECT_EQ(Set(2, kKindTcp, {Entry(kKindTcp, true)}), 0u);
  EXPECT_TRUE(nft.batches.empty());
  ASSERT_EQ(packet->FwInitialize(0), 1u);
  ASSERT_EQ(nft.batches.size(), 1u);
  EXPECT_EQ(nft.batches[0], "add table ip zr_fw\n");  // what an earlier run left still holds
  ASSERT_EQ(Set(2, kKindTcp, {Entry(kKindTcp, true)}), 1u);
  ASSERT_EQ(nft.batches.size(), 2u);
  const std::string& b = nft.batches[1];
  EXPECT_EQ(b.rfind("add table ip zr_fw\ndelete table ip zr_fw\nadd table ip zr_fw\n", 0), 0u);
  EXPECT_TRUE(Has(b, "add chain ip zr_fw prerouting { type filter hook prerouting priority -350; policy accept; }"));
  EXPECT_TRUE(Has(b, "add rule ip zr_fw prerouting iif . meta l4proto vmap { 2 . 6 : goto t"));
  EXPECT_TRUE(Has(b, "add rule ip zr_fw replies meta l4proto { tcp, udp } th dport 50000-59999 accept\n"));
  EXPECT_TRUE(Has(b, "add rule ip zr_fw replies icmp type { 0, 3, 4, 5, 11, 12 } accept\n"));
  EXPECT_TRUE(Has(b, "add rule ip zr_fw ppp_replies ip daddr @ppp_own jump replies\n"));
  // Replies are let through before any table is looked at.
  EXPECT_LT(b.find("prerouting iif . ip daddr @own jump replies"), b.find("vmap"));
  // Every point-to-point link is a dial-up link: PPP (512) and tun (65534).
  EXPECT_LT(b.find("prerouting meta iiftype { 512, 65534 } jump ppp_replies"), b.find("vmap"));
  // A verdict chain exists before the table chain that goes to it.
  EXPECT_LT(b.find("add chain ip zr_fw v0_7_1\n"), b.find("goto v0_7_1"));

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
  Set(kDialUpHandle, kKindUdp, wan);
  Set(2, kKindTcp, {Entry(kKindTcp, true)});
  EXPECT_EQ(nft.batches.size(), 1u);  // held back
  packet->EndRuleUpdate();
  ASSERT_EQ(nft.batches.size(), 2u);
  const std::string b = nft.batches[1];
  EXPECT_EQ(Count(b, "\nadd chain ip zr_fw t"), 2);  // the shared UDP chain and the LAN TCP chain
  std::string udpChain = ChainNameFor(kKindUdp, wan);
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
  ASSERT_EQ(packet->ClearFwRuleTable(2, kClearAllKinds), 1u);
  const std::string b = nft.batches.back();
  EXPECT_FALSE(Has(b, "2 . 6 :"));
  EXPECT_TRUE(Has(b, "3 . 6 :"));
  EXPECT_EQ(packet->ClearFwRuleTable(2, 9), 0u);

  size_t before = nft.batches.size();
  nft.refuseCount = 1;
  EXPECT_EQ(Set(3, kKindTcp, {Entry(kKindTcp, true)}), 0u);
  // The next change is built against what the kernel holds: the refused
  // table is not assumed to be there.
  ASSERT_EQ(Set(3, kKindUdp, {Entry(kKindUdp, true)}), 1u);
  ASSERT_EQ(nft.batches.size(), before + 2);
  const std::string next = nft.batches.back();
  EXPECT_TRUE(Has(next, "3 . 6 : goto " + ChainNameFor(kKindTcp, std::vector<RuleEntry>{Entry(kKindTcp, false)})));
  EXPECT_EQ(Set(0, kKindTcp, {}), 0u);
  EXPECT_EQ(Set(3, 3, {}), 0u);
}

TEST_F(PacketLinuxTest, OwnAddressesFillTheReplySets) {
  ASSERT_EQ(packet->FwInitialize(0), 1u);
  AddressRecord wan{3, {Ip("198.51.100.2"), Ip("198.51.100.3")}};
  ASSERT_EQ(packet->SetAdapterIPAddress(EncodeAddressRecord(wan)), 1u);
  EXPECT_TRUE(Has(nft.batches.back(), "add element ip zr_fw own { 3 . 198.51.100.2, 3 . 198.51.100.3 }"));
  size_t before = nft.batches.size();
  ASSERT_EQ(packet->SetAdapterIPAddress(EncodeAddressRecord(wan)), 1u);
  EXPECT_EQ(nft.batches.size(), before);  // unchanged
  ASSERT_EQ(packet->SetAdapterIPAddress(EncodeAddressRecord(AddressRecord{kDialUpHandle, {Ip("198.18.5.1")}})), 1u);
  EXPECT_TRUE(Has(nft.batches.back(), "add element ip zr_fw ppp_own { 198.18.5.1 }"));
}

TEST_F(PacketLinuxTest, AdapterListHasTheInterfacesAndTheDialUpAdapterUnderBothNames) {
  auto list = packet->PacketGetLowerAdapterInfo();
  ASSERT_TRUE(list);
  auto adapters = DecodeAdapterList(*list);
  ASSERT_EQ(adapters.size(), 4u);
  EXPECT_EQ(adapters[0], (AdapterEntry{2, test::kLanMac, "lan0"}));
  EXPECT_EQ(adapters[1], (AdapterEntry{3, test::kWan1Mac, "wan1"}));
  EXPECT_EQ(adapters[2], (AdapterEntry{kDialUpHandle, {}, "TARVEXS_NDIS_WAN_ADAPTER"}));
  EXPECT_EQ(adapters[3], (AdapterEntry{kDialUpHandle, {}, "\\DEVICE\\NDISWANIP"}));
  netlink.listFailure = MakeError(EPERM, "denied");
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
  EXPECT_EQ(nflog.group, 964);
  EXPECT_EQ(nflog.copyBytes, kHitCopyBytes);
  packet->SetFwReadLogTimeOut(500);
  EXPECT_EQ(nflog.waitMs, 500);
  ASSERT_TRUE(nflog.Deliver("zrfw 0 7 0", Ipv4(6, {0x9c, 0x40, 0x00, 0x17}), 3));
  ASSERT_TRUE(nflog.Deliver("zrfw 0 7 0", {0x45, 0}, 3));  // too short: dropped
  ASSERT_TRUE(nflog.Deliver("someone else", Ipv4(6, {1, 2, 3, 4}), 3));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), kRuleHitReportSize);
  EXPECT_EQ(DecodeRuleHitReport(std::span<const uint8_t, kRuleHitReportSize>(got[0].data(), kRuleHitReportSize)).ruleId,
            7u);
  ASSERT_EQ(packet->PacketSetReadFwLogPacketCallback(nullptr, 0), 1u);
  EXPECT_FALSE(nflog.running);

  nflog.startFailure = MakeError(EBUSY, "group taken");
  EXPECT_EQ(packet->PacketSetReadFwLogPacketCallback([](std::span<const uint8_t>) { return 0u; }, 0), 0u);
}

TEST_F(PacketLinuxTest, ExitRemovesTheTableAndShapingIsNotSupportedYet) {
  ASSERT_EQ(packet->FwInitialize(0), 1u);
  Set(2, kKindTcp, {Entry(kKindTcp, true)});
  ASSERT_EQ(packet->FwExitInitialize(0), 1u);
  EXPECT_EQ(nft.batches.back(), "add table ip zr_fw\ndelete table ip zr_fw\n");
  EXPECT_EQ(packet->ClearServiceRule(), 0u);
  EXPECT_EQ(packet->SetQOSProrate(EncodeProrateBlock({})), 0u);
  EXPECT_EQ(packet->SetQosServiceRule(EncodeQosRuleList(3, {})), 0u);
  size_t before = nft.batches.size();
  EXPECT_EQ(Set(2, kKindTcp, {Entry(kKindTcp, true)}), 0u);  // after exit: nothing
  EXPECT_EQ(nft.batches.size(), before);
}

}  // namespace
}  // namespace zr::fw
