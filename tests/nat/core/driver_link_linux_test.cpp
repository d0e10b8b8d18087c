/*
 * Tests the Linux driver link against a lab in which everything is faked: netlink, the packet
 * queue, the frame sender, the iptables rules, DNS, dial-up links, the clock and the registry. The
 * tests follow the link's life in the order it needs. Open binds the two capture queues and
 * installs an empty chain. LoadConfig reads the ini file that the registry names. BindAdapters
 * finds the LAN and CheckLines binds the lines. Only after that are rule tables loaded, packets
 * read as records and frames sent. Tests change the shared fakes' interfaces, neighbours or
 * failures between calls and then read back what the link did to them.
 */
#include "nat/core/DriverLinkLinux.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "nat/core/DriverRules.h"
#include "nat/core/NatStrings.h"
#include "nat/core/PacketPool.h"
#include "nat/translate/Adapters.h"
#include "platform/arp/fake_arp_probe.h"
#include "platform/clock/fake_clock.h"
#include "platform/iptables/fake_queue_rules.h"
#include "platform/netlink/fake_netlink.h"
#include "platform/queue/fake_queue_capture.h"
#include "platform/registry/Registry.h"
#include "platform/registry/fake_registry.h"
#include "platform/resolv/DnsServers.h"
#include "platform/sender/fake_frame_sender.h"
#include "runtime/Logging.h"
#include "tests/nat/core/fake_driver_lab.h"
#include "tests/nat/core/log_capture.h"
#include "runtime/StringTable.h"
#include "tests/nat/core/record_builder.h"

namespace zr::nat {
namespace {

using test::Ip;
using test::IpPacket;
using test::IpFields;

using namespace test;  // the fake lab: its MACs and settings

// Copies the six bytes at p into a MacAddress, so p must point at a whole MAC, as the record's
// EthDst and EthSrc pointers do.
MacAddress MacAt(const uint8_t* p) {
  MacAddress mac;
  std::copy(p, p + 6, mac.begin());
  return mac;
}

// The lab's settings, with line 2 in use at an MTU of 1400.
std::map<std::string, std::string> DefaultSettings() {
  auto s = LabSettings();
  s["Mtu2"] = "1400";
  return s;
}

// The fixture is also the lab itself, so tests reach the fakes (netlink, queue, rules, sender,
// dns, clock) as members and change them between calls on the link.
class DriverLinkLinuxTest : public ::testing::Test, public FakeDriverLab {
 protected:
  // The host's port range is written as 32768 to 60999 in the scratch /proc, and the link is built
  // from Parts, so all its system access goes to this lab.
  DriverLinkLinuxTest() : FakeDriverLab("32768\t60999") { link = std::make_unique<DriverLinkLinux>(Parts()); }
  // Members are destroyed in reverse order, so without this the log capture would go before the
  // link; resetting here lets the link shut down while the capture and the lab's fakes still
  // exist.
  ~DriverLinkLinuxTest() override { link.reset(); }

  void SetUp() override {
    // Points the process registry at the lab's fake with the ini path set; without that value
    // LoadConfig fails, as the last LoadConfig case shows.
    ASSERT_TRUE(UseLabRegistry());
    WriteIni(DefaultSettings());
    // The tests count English log text, so the language is fixed before anything logs.
    SetUserLanguage(Language::English);
  }
  void TearDown() override {
    // Undoes the process-wide registry and language so the next test starts from neither.
    SetProcessRegistry(nullptr);
    ResetUserLanguage();
  }

  // Open, configured and bound, both lines checked, the default tables in.
  void BringUp() {
    ASSERT_TRUE(link->Open());
    ASSERT_EQ(link->LoadConfig(), 0);
    // A negative BindAdapters result reports a changed binding, and the first binding is one.
    ASSERT_LT(link->BindAdapters(), 0);
    // Both lines get their first addresses here, hence the address-changed result rather than
    // unchanged.
    ASSERT_EQ(link->CheckLines(), DriverLink::kLineAddressChanged);
    DriverRuleArrays arrays;
    // Empty arrays yield only the default ICMP, TCP and UDP tables, which the link installs as
    // queue rules.
    LoadDriverRuleTables(*link, arrays);
  }

  std::unique_ptr<DriverLinkLinux> link;
  test::LogCapture log;
};

TEST_F(DriverLinkLinuxTest, OpenBindsTheQueuesClearsTheChainAndNarrowsThePorts) {
  ASSERT_TRUE(link->Open());
  EXPECT_EQ(queue.boundQueues, (std::vector<uint16_t>{kQueueSessions, kQueuePortMaps}));
  // Open asks the queue to copy at most 1777 bytes of a packet; longer packets arrive cut and are
  // counted as too long when read.
  EXPECT_EQ(queue.openedWith.copyRange, 1777u) << "nothing longer than a slot's record";
  EXPECT_TRUE(rules.installed);
  EXPECT_TRUE(rules.rules.empty());
  // The link rewrites the port range file under the lab's /proc; reading it back shows the upper
  // bound brought below 50000, where the ports the compiled line rules capture begin.
  std::ifstream range(dir_ + "/proc/net/ipv4/ip_local_port_range");
  unsigned low = 0, high = 0;
  range >> low >> high;
  EXPECT_LT(high, 50000u);
  EXPECT_EQ(log.Count("ip_local_port_range 32768-60999 narrowed"), 1u);

  // Close removes the chain exactly once and closes the capture.
  link->Close();
  EXPECT_FALSE(rules.installed);
  EXPECT_EQ(rules.removes, 1);
  EXPECT_FALSE(queue.IsOpen());
}

TEST_F(DriverLinkLinuxTest, OpenFailsWithoutQueueOrRules) {
  // With the queue open failing, Open returns false and logs its not-initialised message once.
  queue.openFailure = MakeError(EPERM, "no CAP_NET_ADMIN");
  EXPECT_FALSE(link->Open());
  EXPECT_EQ(log.Count("NAT service not init!(ErrCode=4007)"), 1u);

  queue.openFailure.reset();
  // With the queue fine but the rule install failing, Open must close again the capture it had
  // opened.
  rules.failure = MakeError(EIO, "iptables-restore: exit 2");
  EXPECT_FALSE(link->Open());
  EXPECT_FALSE(queue.IsOpen()) << "a half-opened capture is closed again";
}

TEST_F(DriverLinkLinuxTest, LoadConfigErrorIds) {
  // Each case edits the settings map, the fake netlink, or both, and names the LoadConfig result
  // it expects.
  struct Case {
    const char* what;
    std::function<void(std::map<std::string, std::string>&)> ini;
    std::function<void(FakeNetlink&)> system;
    int expected;
  };
  auto none = [](auto&) {};
  const Case cases[] = {
      {"all in order", none, none, 0},
      {"a line's MTU missing", [](auto& s) { s.erase("Mtu3"); }, none, 104},
      {"no LAN device name", [](auto& s) { s.erase("LanAdpterDeviceName"); }, none, 104},
      {"no WAN device name at all", [](auto& s) { s.erase("WanAdpterDeviceName"); s.erase("WanAdpterDeviceName2"); },
       none, 104},
      {"LAN the same as an enabled line", [](auto& s) { s["WanAdpterDeviceName2"] = "lan0"; }, none, 116},
      {"LAN the same as a disabled line",
       [](auto& s) { s["WanAdpterDeviceName3"] = "lan0"; s["nIfUsed3"] = "0"; }, none, 0},
      {"no LAN address", [](auto& s) { s.erase("LanIP"); }, none, 113},
      {"no LAN mask", [](auto& s) { s.erase("LanIPmask"); }, none, 114},
      {"LAN adapter missing", none, [](FakeNetlink& n) { n.interfaces.erase(n.interfaces.begin()); }, 103},
      {"LAN address not on the adapter", [](auto& s) { s["LanIP"] = "3221225986"; }, none, 112},
      {"only a longer address starting with the same text",
       none, [](FakeNetlink& n) { n.interfaces[0] = FakeNetlink::Ethernet(2, "lan0", kLanMac, {{"192.0.2.12", 24}}); },
       112},
  };
  // The cases share one link; settings are rebuilt from defaults and the interface list is saved
  // and restored around each, so no case sees another's change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto settings = DefaultSettings();
    c.ini(settings);
    WriteIni(settings);
    auto interfaces = netlink.interfaces;
    c.system(netlink);
    EXPECT_EQ(link->LoadConfig(), c.expected);
    netlink.interfaces = interfaces;
  }

  // With the registry no longer naming an ini file, LoadConfig fails before reading any setting.
  ASSERT_TRUE(registry.DeleteValue(kConsoleKey, "inipath"));
  EXPECT_EQ(link->LoadConfig(), 102);
}

TEST_F(DriverLinkLinuxTest, BindAdaptersFindsTheLan) {
  ASSERT_TRUE(link->Open());
  ASSERT_EQ(link->LoadConfig(), 0);
  EXPECT_EQ(link->BindAdapters(), DriverLink::kBindingChanged) << "the first binding is a change";
  EXPECT_EQ(link->BindAdapters(), DriverLink::kUnchanged);
  const LineBindings& b = link->Bindings();
  EXPECT_EQ(b.lanAdapter, 2u);
  EXPECT_EQ(b.lanBoundIp, 0xC0000201u);
  EXPECT_EQ(b.lanBoundMask, 0xFFFFFF00u);
  EXPECT_EQ(b.lanMac, kLanMac);
  EXPECT_EQ(b.lanMtu, 1500);
  EXPECT_TRUE(sender.IsBound(2));

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> addresses;
    bool up;
    int expected;
  };
  // The cases run in order against the same link, so each result is measured against the binding
  // the case before left; no address, no LanIP, a mask of 0 and a down interface are refused, and
  // a new address is reported as a change.
  const Case cases[] = {
      {"no address", {}, true, 111},
      {"several, none of them LanIP", {{"192.0.2.5", 24}, {"192.0.2.6", 24}}, true, 112},
      {"several with LanIP: LanIP and LanIPmask are used", {{"192.0.2.5", 24}, {"192.0.2.1", 25}}, true, -1},
      {"one address with mask 0", {{"192.0.2.1", 0}}, true, 117},
      {"down", {{"192.0.2.1", 24}}, false, 103},
      {"a new address", {{"192.0.2.77", 24}}, true, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the LAN interface, ifindex 2, with the case's addresses and up state.
    netlink.interfaces[0] = FakeNetlink::Ethernet(2, "lan0", kLanMac, c.addresses);
    netlink.interfaces[0].up = c.up;
    EXPECT_EQ(link->BindAdapters(), c.expected);
  }
}

TEST_F(DriverLinkLinuxTest, CheckLinesBindsEachLineAndLogsUpAndDownOnce) {
  ASSERT_TRUE(link->Open());
  ASSERT_EQ(link->LoadConfig(), 0);
  ASSERT_LT(link->BindAdapters(), 0);
  EXPECT_EQ(link->CheckLines(), DriverLink::kLineAddressChanged);
  const LineBindings& b = link->Bindings();
  EXPECT_EQ(b.lineAdapter[0].load(), 3u);
  EXPECT_EQ(b.lineAdapter[1].load(), 4u);
  EXPECT_EQ(b.lineAdapter[2].load(), kNoAdapter);
  EXPECT_EQ(b.lineIp[0].load(), Ip("198.51.100.12"));
  EXPECT_EQ(b.gatewayMac[0], kRouter1);
  EXPECT_EQ(b.gatewayMac[1], kRouter2);
  EXPECT_EQ(b.lineMtu[0], 1500);
  EXPECT_EQ(b.lineMtu[1], 1400) << "the configured MTU wins";
  EXPECT_EQ(b.lineDns1Text[0], "198.51.100.53");
  EXPECT_EQ(b.lineDns2Text[0], "198.51.100.54");
  EXPECT_EQ(b.lineDns2Text[1], "");
  EXPECT_EQ(lineAddresses.LineOf(Ip("203.0.113.9")), 1);
  EXPECT_EQ(log.Count("the NO.1 Wan line has connected\n"), 1u);
  EXPECT_EQ(log.Count("the NO.2 Wan line has connected\n"), 1u);

  // A second check with nothing changed neither reports a change nor logs again.
  EXPECT_EQ(link->CheckLines(), DriverLink::kUnchanged);
  EXPECT_EQ(log.Count("has connected"), 2u);

  // Line 2 goes down (ip link set wan2 down): one "break", its flag for the
  // handle thread, and its addresses no longer belong to a line.
  netlink.interfaces[2].up = false;
  // Two checks while down: the break is logged on the first only, and the line's flag is raised
  // for the handle thread.
  EXPECT_EQ(link->CheckLines(), DriverLink::kUnchanged);
  EXPECT_EQ(link->CheckLines(), DriverLink::kUnchanged);
  EXPECT_EQ(log.Count("the NO.2 Wan line has break\n"), 1u);
  EXPECT_EQ(b.lineBroken[1].load(), 1u);
  EXPECT_EQ(b.lineBroken[0].load(), 0u);
  EXPECT_EQ(lineAddresses.LineOf(Ip("203.0.113.9")), -1);
  EXPECT_FALSE(link->LineUsable(1));

  // Carrier lost counts as down too; back up, it connects once more.
  netlink.interfaces[2].up = true;
  // Up but not running (no carrier) counts as down; once running again the line connects and logs
  // a second time.
  netlink.interfaces[2].running = false;
  EXPECT_EQ(link->CheckLines(), DriverLink::kUnchanged);
  netlink.interfaces[2].running = true;
  EXPECT_EQ(link->CheckLines(), DriverLink::kUnchanged);
  EXPECT_EQ(log.Count("the NO.2 Wan line has connected\n"), 2u);

  // The interface vanishes while bound; then every line is gone.
  netlink.interfaces.erase(netlink.interfaces.begin() + 1);
  EXPECT_EQ(link->CheckLines(), DriverLink::kUnchanged);
  EXPECT_EQ(log.Count("the NO.1 Wan line has break\n"), 1u);
  netlink.interfaces.erase(netlink.interfaces.begin() + 1);
  // With no line left, CheckLines returns kStrNoWanAdapter rather than one of the DriverLink
  // codes.
  EXPECT_EQ(link->CheckLines(), kStrNoWanAdapter);
}

TEST_F(DriverLinkLinuxTest, CheckLinesEdgeCases) {
  ASSERT_TRUE(link->Open());
  ASSERT_EQ(link->LoadConfig(), 0);
  // A dial-up line by its link name: no MAC needed, its peer is its gateway.
  auto settings = DefaultSettings();
  // The dial-up line is named by its link name, which the fake dial-up links resolve to ppp0.
  settings["WanAdpterDeviceName2"] = "office";
  WriteIni(settings);
  ASSERT_EQ(link->LoadConfig(), 0);
  netlink.interfaces.push_back(FakeNetlink::Ppp(9, "ppp0", "203.0.113.77", "203.0.113.1"));
  links.links = {{"office", "ppp0"}};
  dns.fallback = {Ip("198.18.0.53")};
  // Line 1's gateway is nowhere to be found.
  netlink.neighbours.clear();

  EXPECT_EQ(link->CheckLines(), DriverLink::kLineAddressChanged);
  const LineBindings& b = link->Bindings();
  EXPECT_EQ(b.lineBroken[1].load(), 0u) << "a line's first address leaves nothing to flush";
  EXPECT_EQ(b.lineAdapter[1].load(), 9u);
  EXPECT_EQ(b.lineIsDialup[1], 1u);
  EXPECT_EQ(b.lineIfName[1], "ppp0");
  EXPECT_EQ(b.gatewayMac[1], MacAddress{}) << "own MAC with its halves swapped";
  EXPECT_EQ(b.gatewayMac[0], (MacAddress{1, 1, 1, 1, 1, 1})) << "an unresolved gateway";
  EXPECT_EQ(b.lineDns1Text[1], "198.18.0.53");

  // A new address on a line is a change; no DNS server is logged but binds.
  dns.perName.clear();
  dns.fallback.clear();
  netlink.interfaces[1] = FakeNetlink::Ethernet(3, "wan1", kWan1Mac, {{"198.51.100.99", 24}}, "198.51.100.254");
  EXPECT_EQ(link->CheckLines(), DriverLink::kLineAddressChanged);
  EXPECT_EQ(b.lineAdapter[0].load(), 3u);
  EXPECT_EQ(b.lineBroken[0].load(), 1u) << "the sessions of the old address are flushed";
  EXPECT_EQ(b.lineBroken[1].load(), 0u);
  EXPECT_EQ(b.lineDns1Text[0], "");

  // The dial-up link comes back as another interface with the same address.
  link->Bindings().lineBroken[0] = 0;
  netlink.interfaces.back() = FakeNetlink::Ppp(10, "ppp1", "203.0.113.77", "203.0.113.1");
  links.links = {{"office", "ppp1"}};
  EXPECT_EQ(link->CheckLines(), DriverLink::kUnchanged);
  EXPECT_EQ(b.lineAdapter[1].load(), 10u);
  EXPECT_EQ(b.lineBroken[1].load(), 1u);
  EXPECT_EQ(b.lineBroken[0].load(), 0u);
  // The missing-DNS message is expected once in all, over both checks run with no servers.
  EXPECT_EQ(log.Count("网卡没有指定DNS Server!"), 1u);
}

TEST_F(DriverLinkLinuxTest, ALineThatComesUpAfterTheTablesWereLoadedAsksForARestart) {
  // wan2 is down when the tables are built, so they carry no entries for its address.
  netlink.interfaces[2].up = false;
  BringUp();
  ASSERT_EQ(link->CheckLines(), DriverLink::kUnchanged);
  // Line 2 comes up with the address it had never shown: the tables carry
  // nothing for it.
  netlink.interfaces[2].up = true;
  // The address appears only now, so the check reports a change, the cue that the loaded tables no
  // longer cover the lines.
  EXPECT_EQ(link->CheckLines(), DriverLink::kLineAddressChanged);
}

TEST_F(DriverLinkLinuxTest, TablesBecomeQueueRulesInOneInstall) {
  BringUp();
  EXPECT_EQ(rules.installs, 2) << "the empty chain at open, then one install for all tables";
  EXPECT_FALSE(rules.rules.empty());
  for (const QueueRule& r : rules.rules) {
    // Every compiled rule names the LAN or one of the two bound lines as its input interface.
    EXPECT_TRUE(r.inInterface == "lan0" || r.inInterface == "wan1" || r.inInterface == "wan2") << r.inInterface;
  }
  // A table loaded on its own goes in at once.
  const RuleEntry e = EncodeRule({8, 0, 0, 0, 0, 0, 0, 8080, 8080, 0, 65535});
  // A single table (adapter 3, kind 0, one entry) is installed at once, raising the install count.
  EXPECT_TRUE(link->LoadRuleTable(BuildRuleTable(3, 0, 1, std::span(&e, 1))));
  EXPECT_EQ(rules.installs, 3);
  auto cut = BuildRuleTable(3, 0, 2, std::span(&e, 1));
  // The header claims two entries, yet less than one follows; the table is refused and nothing is
  // installed.
  cut.pop_back();
  EXPECT_FALSE(link->LoadRuleTable(cut)) << "shorter than its header says";
  EXPECT_EQ(rules.installs, 3);
}

TEST_F(DriverLinkLinuxTest, ReadBatchLaysDownRecords) {
  BringUp();
  IpFields out;
  out.payload = 40;
  const auto outbound = IpPacket(out);
  // Each injected packet carries queue number, ifindex, source MAC and IP bytes; this one is an
  // outbound packet from a LAN host.
  queue.Inject({kQueueSessions, 2, kHost, outbound});
  IpFields reply;
  reply.src = "198.18.0.80";
  reply.dst = "198.51.100.12";
  reply.srcPort = 80;
  reply.dstPort = 50001;
  queue.Inject({kQueuePortMaps, 3, kRouter1, IpPacket(reply)});
  // An interface that is neither the LAN nor a bound line goes to the host.
  queue.Inject({kQueueSessions, 77, kHost, outbound});
  // Echo replies on a line: only the line's identifiers are the engine's.
  IpFields echo;
  echo.protocol = 1;
  echo.src = "198.18.0.80";
  echo.dst = "198.51.100.12";
  // Identifier 1234 lies outside the line's ICMP identifiers, so it goes back to the host; 50010
  // lies inside them.
  echo.dstPort = 1234;
  queue.Inject({kQueueSessions, 3, kRouter1, IpPacket(echo)});
  echo.dstPort = 50010;
  queue.Inject({kQueueSessions, 3, kRouter1, IpPacket(echo)});
  // Cut by the copy range: of no use.
  FakeQueueCapture::Packet cut{kQueueSessions, 2, kHost, outbound};
  // 3000 bytes on the wire exceed the 1777-byte copy range, so the captured copy is incomplete.
  cut.wireLength = 3000;
  queue.Inject(cut);
  // A link without a hardware address.
  queue.Inject({kQueueSessions, 3, std::nullopt, outbound});

  std::vector<uint8_t> batch(kReadBatchSize);
  auto read = link->ReadBatch(batch, 0);
  ASSERT_TRUE(read.ok());
  // Seven verdicts in injection order: the interface 77 packet and the echo with identifier 1234
  // are accepted, and every other packet is dropped, including the cut one and the one without a
  // hardware address.
  ASSERT_EQ(queue.verdicts.size(), 7u);
  const Verdict expected[] = {Verdict::kDrop, Verdict::kDrop,   Verdict::kAccept, Verdict::kAccept,
                              Verdict::kDrop, Verdict::kDrop, Verdict::kDrop};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(queue.verdicts[i].verdict, expected[i]) << "packet " << i;
  EXPECT_EQ(link->Losses().tooLong, 1u);

  // Four records, back to back.
  std::vector<PacketRecord> records;
  // ReadBatch returns the number of bytes written; records are walked by their TotalLength up to
  // that count.
  for (size_t at = 0; at < *read;) {
    PacketRecord r(batch.data() + at, *read - at);
    records.push_back(r);
    at += r.TotalLength();
  }
  // Four records: the LAN packet, the port-map reply, the echo to 50010 and the packet without a
  // hardware address; the cut packet is dropped without one.
  ASSERT_EQ(records.size(), 4u);
  const PacketRecord& first = records[0];
  // A record holds 21 header bytes, then the Ethernet frame of 14 header bytes plus the IP packet,
  // so TotalLength is IP size plus 35 and the EtherType 0x0800 sits at bytes 33 and 34.
  EXPECT_EQ(first.TotalLength(), outbound.size() + 35);
  EXPECT_EQ(first.FrameLength(), outbound.size() + 14);
  EXPECT_EQ(first.Adapter(), 2u);
  EXPECT_EQ(first.Kind(), kKindOrdinary);
  EXPECT_EQ(first.Flag(), 0u);
  // The frame is rebuilt with the receiving interface's MAC as destination and the sender's MAC as
  // source.
  EXPECT_EQ(MacAt(first.EthDst()), kLanMac);
  EXPECT_EQ(MacAt(first.EthSrc()), kHost);
  EXPECT_EQ(first.Data()[33], 0x08);
  EXPECT_EQ(first.Data()[34], 0x00);
  EXPECT_TRUE(std::equal(outbound.begin(), outbound.end(), first.Ip()));
  EXPECT_EQ(records[1].Kind(), kKindPortMap);
  EXPECT_EQ(records[1].Adapter(), 3u);
  EXPECT_EQ(MacAt(records[1].EthDst()), kWan1Mac);
  // Without a hardware address the source MAC is left zero, checked here by its first and last
  // bytes.
  EXPECT_EQ(records[3].EthSrc()[0] | records[3].EthSrc()[5], 0);
}

TEST_F(DriverLinkLinuxTest, QueueOverflowIsCountedAndLoggedOnce) {
  BringUp();
  std::vector<uint8_t> batch(kReadBatchSize);
  // The fake's kernel statistics for the sessions queue report drops, which the link sums into its
  // kernel loss count of 28.
  queue.kernelStats = {{kQueueSessions, 1, 0, 2, 1777, 25, 3, 0}};
  clock.Advance(1000);
  ASSERT_TRUE(link->ReadBatch(batch, 0).ok());
  EXPECT_EQ(link->Losses().kernel, 28u);
  // One read with no time passed, then one after a second advance: the overflow is logged once in
  // all, not once per read.
  ASSERT_TRUE(link->ReadBatch(batch, 0).ok());
  clock.Advance(1000);
  ASSERT_TRUE(link->ReadBatch(batch, 0).ok());
  EXPECT_EQ(log.Count("packet queue overflow: 28 packets dropped"), 1u);
}

TEST_F(DriverLinkLinuxTest, SendsGoThroughTheSender) {
  BringUp();
  std::vector<uint8_t> slot(kSlotRecordCapacity, 0);
  // A record of a default IP packet on adapter 2, copied into a zeroed slot of full record
  // capacity.
  auto bytes = test::Record(IpPacket(IpFields{}), 2);
  std::copy(bytes.begin(), bytes.end(), slot.begin());
  PacketRecord record(slot.data(), slot.size());

  // Sending to line index 0 rewrites the record's adapter to that line's ifindex, 3.
  ASSERT_TRUE(link->SendToLine(record, 0));
  EXPECT_EQ(record.Adapter(), 3u);
  EXPECT_TRUE(sender.sent.empty()) << "queued until the batch is flushed";
  link->FlushSends();
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].ifindex, 3u);
  const auto& frame = sender.sent[0].frame;
  EXPECT_TRUE(std::equal(kRouter1.begin(), kRouter1.end(), frame.begin()));
  EXPECT_TRUE(std::equal(kWan1Mac.begin(), kWan1Mac.end(), frame.begin() + 6));
  EXPECT_EQ(frame.size(), record.FrameLength());
  // Line index 2 has no adapter and index 4 is past the lab's lines, so both are refused.
  EXPECT_FALSE(link->SendToLine(record, 2)) << "a line that is not bound";
  EXPECT_FALSE(link->SendToLine(record, 4));

  // Back to this host: the IP packet without the frame's padding.
  record.SetFrameLength(record.FrameLength() + 6);
  // Flag 1 selects delivery to this host, which receives only the IP packet, trimmed to the IP
  // length.
  record.SetFlag(1);
  ASSERT_TRUE(link->SendToLan(record));
  ASSERT_EQ(sender.toHost.size(), 1u);
  EXPECT_EQ(sender.toHost[0].size(), IpPacket(IpFields{}).size());

  record.SetFlag(0);
  // Flag 0 with adapter 2 sends the frame out on the LAN, queued until flushed.
  record.SetAdapter(2);
  ASSERT_TRUE(link->SendToLan(record));
  link->FlushSends();
  EXPECT_EQ(sender.sent.back().ifindex, 2u);
  // Traffic counts frame lengths: 54 for the line frame, then 60 each for the host and LAN sends
  // after the six bytes of padding, 174 in all.
  EXPECT_EQ(link->Traffic().bytesSent.load(), 3 * 54u + 12);

  // An interface that is not bound refuses at once; a link that fails the
  // batch is known when the batch goes out.
  record.SetAdapter(99);
  // Adapter 99 is not bound, so the send is refused at once and logged.
  EXPECT_FALSE(link->SendToLan(record));
  EXPECT_EQ(log.Count("send inside error 19"), 1u);
  record.SetAdapter(2);
  sender.sendFailure = MakeError(ENETDOWN, "down");
  // A sender failure is only known when the batch goes out, so SendToLan still succeeds and the
  // flush logs the refused frame.
  EXPECT_TRUE(link->SendToLan(record));
  link->FlushSends();
  EXPECT_EQ(log.Count("send error: 1 frames refused"), 1u);
}

TEST_F(DriverLinkLinuxTest, ReopenStartsTheBindingOver) {
  BringUp();
  EXPECT_TRUE(link->Reopen());
  EXPECT_TRUE(rules.rules.empty()) << "the chain is emptied";
  // Reopen clears the LAN binding and unbinds the sender, so the next BindAdapters reports a
  // change and binds ifindex 2 again.
  EXPECT_EQ(link->Bindings().lanAdapter, kNoAdapter);
  EXPECT_FALSE(sender.IsBound(2));
  EXPECT_LT(link->BindAdapters(), 0);
  EXPECT_TRUE(sender.IsBound(2));
}

}  // namespace
}  // namespace zr::nat
