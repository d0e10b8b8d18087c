// The message handling of the server against a fake socket and a fake ARP
// probe: whole exchanges as a client makes them, every branch of REQUEST as
// one table, and the bad input the LAN may send.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <random>

#include "base/Bytes.h"
#include "dhcp/DhcpServer.h"
#include "dhcp/DhcpStrings.h"
#include "platform/notify/fake_notifier.h"
#include "runtime/Logging.h"
#include "tests/dhcp/DhcpTestKit.h"
// The process log with a fake sink; shared with the NAT engine's tests.
#include "tests/nat/core/log_capture.h"

namespace zr::dhcp {
namespace {

using test::ConsoleFiles;
using test::Dhcp4Client;
using test::HandlerRig;
using test::Ip;
using test::MacOf;

// The server's LAN address, also carried as the server id.
const uint32_t kLan = Ip("192.0.2.1");

ConsoleFiles OfficeFiles() {
  ConsoleFiles f;
  f.ranges = {{Ip("192.0.2.100"), Ip("192.0.2.103")}};
  f.holds = {{"printer", Ip("192.0.2.103"), 1, MacOf(0x50), 0, ""}};
  f.gateways = {"192.0.2.1"};
  f.dns = {"192.0.2.1", "198.51.100.53"};
  return f;
}

using LogCapture = nat::test::LogCapture;

TEST(DhcpHandler, DoraGivesAddressesInOrderWithTheConfiguredOptions) {
  HandlerRig rig(OfficeFiles());
  ASSERT_TRUE(rig.loaded);
  Dhcp4Client a(MacOf(1), "alpha"), b(MacOf(2)), printer(MacOf(0x50));

  // Exchange hands the datagram to the handler and decodes what the fake socket sent back, giving
  // nothing when no reply went out.
  auto offer = a.Exchange(*rig.handler, rig.socket, a.Discover());
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->type, kDhcpOffer);
  EXPECT_EQ(offer->yiaddr, Ip("192.0.2.100"));
  EXPECT_EQ(offer->xid, a.xid());
  EXPECT_EQ(offer->chaddr, a.mac());
  // An OFFER is the 250-byte short reply.
  EXPECT_EQ(offer->length, kShortReplySize);
  auto ack = a.Exchange(*rig.handler, rig.socket, a.RequestSelecting(offer->yiaddr, kLan));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, kDhcpAck);
  EXPECT_EQ(ack->yiaddr, Ip("192.0.2.100"));
  EXPECT_EQ(ack->mask, Ip("255.255.255.0"));
  EXPECT_EQ(ack->routers, std::vector<uint32_t>{kLan});
  EXPECT_EQ(ack->dns, (std::vector<uint32_t>{kLan, Ip("198.51.100.53")}));
  EXPECT_EQ(ack->serverId, kLan);

  // The printer gets its reserved .103, even though .101 and .102 are still free.
  EXPECT_EQ(printer.DoDora(*rig.handler, rig.socket, kLan), Ip("192.0.2.103")) << "the reservation";
  EXPECT_EQ(b.DoDora(*rig.handler, rig.socket, 0), Ip("192.0.2.101")) << "the next address";
  // After their ACKs, all three leases are on the Inure list; no sweep has run yet.
  EXPECT_EQ(rig.pool.InureList().size(), 3u);
  // The first entry keeps the host name "alpha" that client a sent in option 12.
  EXPECT_EQ(rig.pool.InureList()[0].hostName, "alpha");
}

TEST(DhcpHandler, RepeatedDiscoverGetsTheSameOfferAndALeasedClientANewOne) {
  HandlerRig rig(OfficeFiles());
  ASSERT_TRUE(rig.loaded);
  Dhcp4Client a(MacOf(1));
  auto first = a.Exchange(*rig.handler, rig.socket, a.Discover());
  // A second DISCOVER from the same MAC, while its offer is still waiting, gets the same address
  // again.
  auto again = a.Exchange(*rig.handler, rig.socket, a.Discover());
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->yiaddr, again->yiaddr);

  a.Exchange(*rig.handler, rig.socket, a.RequestSelecting(first->yiaddr, kLan));
  // Advancing by the offer life and sweeping moves the acknowledged lease onto the use list.
  rig.SweepAfter(kOfferLifeMs);  // confirmed: on the use list
  auto fresh = a.Exchange(*rig.handler, rig.socket, a.Discover());
  ASSERT_TRUE(fresh);
  // Once its lease is on the use list, the same client's new DISCOVER is offered the next free
  // address, .101, not its own .100.
  EXPECT_EQ(fresh->yiaddr, Ip("192.0.2.101"));
}

// Where the requested address stands before the REQUEST.
enum class Where { kNowhere, kWait, kInure, kUse, kFreeOnly, kOutside, kReserved, kReservedTaken };

// Each case builds a new rig so that no pool state carries over between cases.
TEST(DhcpHandler, RequestBranches) {
  struct Case {
    const char* name;
    Where where;
    bool sameMac;       // the entry's MAC is the requester's
    bool renewing;      // the address in ciaddr instead of option 50
    uint32_t serverId;  // option 54
    int expect;         // reply type, 0 for none
    const char* list;   // where the address ends up: "wait", "inure", "use", "free", ""
  };
  const uint32_t other = Ip("198.51.100.9");
  // In short: a REQUEST naming another server id is ignored. Wait and Inure entries are
  // acknowledged only for their own MAC, and others get silence. A use entry of another MAC gets a
  // NAK. A reservation answered on the wire gets silence when renewing but a NAK when selecting.
  const std::vector<Case> cases = {
      {"foreign server id", Where::kWait, true, false, other, 0, "wait"},
      {"wait list, same MAC", Where::kWait, true, false, kLan, kDhcpAck, "inure"},
      {"wait list, other MAC", Where::kWait, false, false, kLan, 0, "wait"},
      {"Inure list, same MAC", Where::kInure, true, false, 0, kDhcpAck, "inure"},
      {"Inure list, other MAC", Where::kInure, false, false, 0, 0, "inure"},
      {"use list, same MAC", Where::kUse, true, true, 0, kDhcpAck, "use"},
      {"use list, other MAC", Where::kUse, false, true, 0, kDhcpNak, "use"},
      {"renewing, free address", Where::kFreeOnly, true, true, 0, kDhcpAck, "use"},
      {"renewing, outside the pool", Where::kOutside, true, true, 0, kDhcpNak, ""},
      {"renewing, own reservation", Where::kReserved, true, true, 0, kDhcpAck, "use"},
      {"renewing, reservation of another", Where::kReserved, false, true, 0, kDhcpNak, ""},
      {"renewing, reservation taken on the wire", Where::kReservedTaken, true, true, 0, 0, ""},
      {"selecting, free address", Where::kFreeOnly, true, false, 0, kDhcpAck, "inure"},
      {"selecting, outside the pool", Where::kOutside, true, false, kLan, kDhcpNak, ""},
      {"selecting, own reservation", Where::kReserved, true, false, kLan, kDhcpAck, "inure"},
      {"selecting, reservation of another", Where::kReserved, false, false, kLan, kDhcpNak, ""},
      {"selecting, reservation taken on the wire", Where::kReservedTaken, true, false, kLan, kDhcpNak, ""},
      {"selecting, no address at all", Where::kNowhere, true, false, 0, kDhcpNak, ""},
  };
  const Mac owner = MacOf(0x50), requester = MacOf(0x51);
  for (const Case& c : cases) {
    ConsoleFiles f = OfficeFiles();
    const bool reserved = c.where == Where::kReserved || c.where == Where::kReservedTaken;
    // The reservation for .103 belongs to the requester only in the own-reservation cases;
    // otherwise it belongs to another MAC.
    f.holds = {{"pc", Ip("192.0.2.103"), 1, reserved && c.sameMac ? requester : owner, 0, ""}};
    HandlerRig rig(f);
    ASSERT_TRUE(rig.loaded) << c.name;
    const Mac entryMac = c.sameMac ? requester : owner;
    // .101 is the address for the Inure, use and free-only cases.
    uint32_t address = Ip("192.0.2.101");
    switch (c.where) {
      case Where::kNowhere: address = 0; break;
      // OfferFree puts the first free address, .100, on the wait list for entryMac.
      case Where::kWait: ASSERT_EQ(rig.pool.OfferFree(entryMac, "", *rig.probe), Ip("192.0.2.100")); address = Ip("192.0.2.100"); break;
      // The address is taken off the free list before it is added, so it never sits on two lists
      // at once.
      case Where::kInure: rig.pool.TakeFree(address); rig.pool.AddInure({address, entryMac, "", 1}); break;
      case Where::kUse: rig.pool.TakeFree(address); rig.pool.AddUse({address, entryMac, "", 1}); break;
      case Where::kFreeOnly: break;
      case Where::kOutside: address = Ip("192.0.2.200"); break;
      case Where::kReserved: address = Ip("192.0.2.103"); break;
      case Where::kReservedTaken:
        address = Ip("192.0.2.103");
        // The fake ARP probe answers for .103 from MAC 0x99, so the address looks already in use
        // on the LAN. Answer takes the address in network byte order.
        rig.arp->Answer(htonl(address), MacOf(0x99));
        break;
    }
    Dhcp4Client client(requester);
    // A renewing request carries the address in ciaddr with no server id; a selecting one uses
    // options 50 and 54.
    auto request = c.renewing ? client.RequestRenewing(address) : client.RequestSelecting(address, c.serverId);
    if (c.renewing && c.serverId) ADD_FAILURE() << "renewing requests carry no server id here";
    auto reply = client.Exchange(*rig.handler, rig.socket, request);
    if (c.expect == 0) {
      EXPECT_FALSE(reply) << c.name;
    } else {
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->type, c.expect) << c.name;
      if (c.expect == kDhcpAck) {
        EXPECT_EQ(reply->yiaddr, address) << c.name;
      } else {
        // A NAK has the same 250-byte short length as an OFFER.
        EXPECT_EQ(reply->length, kShortReplySize) << c.name;
      }
    }
    // The lists are checked in the order wait, Inure, use, free; an address on none of them yields
    // "".
    std::string list = rig.pool.FindWait(address) ? "wait"
                       : rig.pool.FindInure(address) ? "inure"
                       : rig.pool.FindUse(address) ? "use"
                       : rig.pool.IsFree(address) ? "free"
                                                  : "";
    if (c.where == Where::kFreeOnly && c.expect == 0) list = "free";
    EXPECT_EQ(list, c.list) << c.name;
  }
}

TEST(DhcpHandler, ReleaseAndDeclineChangeOnlyWhatTheyMay) {
  // The console thread has room for 64 queued messages and receives the lease notices.
  MessageThread console("console", 64);
  HandlerRig rig(OfficeFiles(), &console);
  ASSERT_TRUE(rig.loaded);
  LogCapture log;
  Dhcp4Client a(MacOf(1)), b(MacOf(2));
  uint32_t leased = *a.DoDora(*rig.handler, rig.socket, kLan);
  rig.SweepAfter(kOfferLifeMs);
  ASSERT_TRUE(rig.pool.FindUse(leased));
  // Exactly one notice is queued, posted when the sweep moved the lease to the use list.
  ASSERT_EQ(console.Pending(), 1u);  // 0x505

  size_t sent = rig.socket.Sent().size();
  // b's RELEASE of a's address is refused: the lease stays, and the MAC mismatch is logged.
  b.Exchange(*rig.handler, rig.socket, b.Release(leased));
  EXPECT_TRUE(rig.pool.FindUse(leased)) << "another MAC's release";
  EXPECT_TRUE(log.Contains("Release IP err: the Mac is wrong,ip = 192.0.2.100,mac = 0x02-00-5e-00-53-02"));
  // a releases .101, which it does not hold.
  a.Exchange(*rig.handler, rig.socket, a.Release(Ip("192.0.2.101")));
  // A DECLINE is logged but leaves the lease where it is.
  a.Exchange(*rig.handler, rig.socket, a.Decline(leased));
  EXPECT_TRUE(log.Contains("Client Computer DHCPDECLINE IP"));
  EXPECT_TRUE(rig.pool.FindUse(leased));
  a.Exchange(*rig.handler, rig.socket, a.Release(leased));
  EXPECT_FALSE(rig.pool.FindUse(leased));
  // An address freed by RELEASE goes to the back of the free list.
  EXPECT_EQ(rig.pool.FreeList().back(), leased);
  EXPECT_EQ(rig.socket.Sent().size(), sent) << "RELEASE and DECLINE are never answered";
  ASSERT_EQ(console.Pending(), 2u);
  // This Wait discards the earlier notice, so the next one is the removal caused by a's own
  // release.
  console.Wait(0);
  EXPECT_EQ(console.Wait(0)->lParam, MSG_LEASE_REMOVED);
}

TEST(DhcpHandler, UnservedMessagesGetNoAnswer) {
  HandlerRig rig(OfficeFiles());
  ASSERT_TRUE(rig.loaded);
  Dhcp4Client a(MacOf(1));
  for (uint8_t type : std::vector<uint8_t>{kDhcpOffer, kDhcpAck, kDhcpNak, kDhcpInform, 0, 200}) {
    // OFFER, ACK, NAK, INFORM and the unknown types 0 and 200 all get no reply.
    EXPECT_FALSE(a.Exchange(*rig.handler, rig.socket, a.Message(type, 0, {}))) << int(type);
  }
  auto relayed = a.Discover();
  StoreBe32(relayed.data() + bootp::kGiaddr, Ip("198.51.100.1"));
  EXPECT_FALSE(a.Exchange(*rig.handler, rig.socket, relayed));
  // The relayed DISCOVER left no offer behind on the wait list.
  EXPECT_EQ(rig.pool.WaitList().size(), 0u);
}

TEST(DhcpHandler, DatagramsOfEveryLengthAndShapeAreSurvived) {
  HandlerRig rig(OfficeFiles());
  ASSERT_TRUE(rig.loaded);
  std::mt19937 random(5);
  Dhcp4Client a(MacOf(1));
  const std::vector<uint8_t> discover = a.Discover();
  for (size_t n = 0; n <= bootp::kMaxDatagram; ++n) {
    // Exactly n bytes on the heap, so that a read past them is caught.
    std::vector<uint8_t> d(n);
    for (auto& b : d) b = static_cast<uint8_t>(random());
    // Setting op and hlen needs the first three bytes. Beyond that, random datagrams pass the
    // first checks and reach deeper parsing.
    if (n >= 3) {
      d[bootp::kOp] = 1;
      d[bootp::kHlen] = 6;
    }
    // giaddr and the word before it are zeroed once the datagram is long enough, so most datagrams
    // are not dropped as relayed.
    if (n >= 28) StoreBe32(d.data() + bootp::kGiaddr - 4, 0);
    if (n >= 28 + 4) StoreBe32(d.data() + bootp::kGiaddr, 0);
    // Every few lengths, a real DISCOVER head with options cut off there.
    if (n % 7 == 0) std::copy_n(discover.begin(), std::min(n, discover.size()), d.begin());
    rig.handler->HandleDatagram(d);
  }
  // Still serving.
  rig.SweepAfter(kOfferLifeMs);
  EXPECT_TRUE(Dhcp4Client(MacOf(0x42)).DoDora(*rig.handler, rig.socket, kLan));
}

TEST(DhcpHandler, ThousandsOfRandomClientsDryThePoolAndItRefills) {
  ConsoleFiles f;
  // 64 addresses, .100 to .163.
  f.ranges = {{Ip("192.0.2.100"), Ip("192.0.2.163")}};
  HandlerRig rig(f);
  ASSERT_TRUE(rig.loaded);
  LogCapture log;
  std::mt19937 random(11);
  size_t offers = 0;
  for (int i = 0; i < 3000; ++i) {
    Mac mac;
    for (auto& b : mac) b = static_cast<uint8_t>(random());
    Dhcp4Client c(mac);
    if (auto r = c.Exchange(*rig.handler, rig.socket, c.Discover())) offers += r->type == kDhcpOffer;
  }
  // Only 64 of the 3000 random clients get an offer; after that the pool is empty and each further
  // DISCOVER logs the no-free-address line.
  EXPECT_EQ(offers, 64u);
  EXPECT_TRUE(log.Contains(DhcpStrings().Load(kStrNoFreeIp, Language::English)));
  EXPECT_EQ(rig.pool.FreeList().size(), 0u);
  rig.SweepAfter(kOfferLifeMs);
  // All 64 offers went unanswered, so after one offer life they expire and return to the free
  // list.
  EXPECT_EQ(rig.pool.FreeList().size(), 64u) << "the unanswered offers expired";
  EXPECT_EQ(rig.pool.WaitList().size(), 0u);
  EXPECT_TRUE(Dhcp4Client(MacOf(0x42)).DoDora(*rig.handler, rig.socket, kLan));
}

// The whole server on its threads, with the fake socket and probe.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake notifier stands in for the process notifier during each test, and TearDown removes
    // it.
    SetProcessNotifier(&notices);
    netlink.interfaces.push_back(FakeNetlink::Ethernet(3, "lan0", MacOf(1, 0x0a), {{"192.0.2.1", 24}}));
  }
  void TearDown() override { SetProcessNotifier(nullptr); }

  DhcpServerParts Parts() {
    DhcpServerParts p;
    p.clock = &clock;
    p.timer = &timer;
    p.messager = &messager;
    p.netlink = &netlink;
    // Every probe the server creates is recorded, so a test can count the probes that Start made.
    p.makeProbe = [this] {
      auto probe = std::make_unique<FakeArpProbe>();
      probes.push_back(probe.get());
      return probe;
    };
    // Records the link and port the server opens. When socketFailure is set, that step is reported
    // through `failed`, and an EADDRINUSE error (98 on Linux) is returned in place of a socket.
    p.openSocket = [this](const LanLink& link, uint16_t port, SocketStep& failed) -> Result<std::unique_ptr<DhcpSocket>> {
      openedOn = link.name;
      openedPort = port;
      if (socketFailure) {
        failed = *socketFailure;
        return MakeError(EADDRINUSE, "taken");
      }
      auto s = std::make_unique<FakeDhcpSocket>();
      // The server owns the socket; the test keeps a raw pointer to inject datagrams and read back
      // replies.
      socket = s.get();
      return std::unique_ptr<DhcpSocket>(std::move(s));
    };
    return p;
  }

  FakeNotifier notices;
  test::SharedClock clock;
  CTimer timer{clock};
  CMessager messager{clock};
  FakeNetlink netlink;
  std::vector<FakeArpProbe*> probes;
  FakeDhcpSocket* socket = nullptr;
  std::optional<SocketStep> socketFailure;
  std::string openedOn;
  uint16_t openedPort = 0;
};

TEST_F(ServerTest, ServesOnItsThreadAndStops) {
  std::string dir = OfficeFiles().Write();
  MessageThread console("console", 64);
  DHCPServer server(Parts());
  server.Configure(dir, &console);
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(openedOn, "lan0");
  // 67 is the standard DHCP server port.
  EXPECT_EQ(openedPort, 67);
  ASSERT_EQ(probes.size(), 2u) << "one probe for each probing thread";

  Dhcp4Client a(MacOf(1));
  socket->Inject(a.Discover());
  ASSERT_TRUE(socket->WaitForSent(1, 5000));
  auto offer = test::DecodeReply(socket->Sent()[0]);
  ASSERT_TRUE(offer);
  socket->Inject(a.RequestSelecting(offer->yiaddr, kLan));
  ASSERT_TRUE(socket->WaitForSent(2, 5000));
  EXPECT_EQ(test::DecodeReply(socket->Sent()[1])->type, kDhcpAck);

  // The sweep runs on the receive thread once the timer has fired.
  clock.Advance(kOfferLifeMs);
  timer.CountdownStep();
  auto notice = console.Wait(5000);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->lParam, MSG_LEASE_ADDED);
  std::vector<LeaseRecord> leases;
  // CopyLeases fills `leases` with the server's leases, here the single confirmed .100.
  server.CopyLeases(leases);
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].address, Ip("192.0.2.100"));

  server.Stop();
  EXPECT_FALSE(server.Running());
  timer.CountdownStep();
  // After Stop, stepping the timer shows no timers are left.
  EXPECT_EQ(timer.Count(), 0u) << "the sweep timer is killed";
}

TEST_F(ServerTest, StartFailuresAreReported) {
  LogCapture log;
  {
    // No interface holds the LAN address: the probe cannot work.
    std::string dir = OfficeFiles().Write();
    FakeNetlink empty;
    auto parts = Parts();
    parts.netlink = &empty;
    DHCPServer server(parts);
    server.Configure(dir, nullptr);
    EXPECT_FALSE(server.Start());
    EXPECT_TRUE(log.Contains("ArpHelper.dll init Failed!"));
  }
  struct Case {
    SocketStep step;
    const char* line;
  };
  // Each failing socket step logs its own line. The create line carries error code 98 from
  // EADDRINUSE.
  for (const Case& c : {Case{SocketStep::kCreate, "Create DHCP udp listen Socket error,socket code:98"},
                        Case{SocketStep::kBroadcast, "err setsockopt:SO_BROADCAST"},
                        Case{SocketStep::kBind, "Listen the port 67 failed,check the port,please"}}) {
    log.Clear();
    socketFailure = c.step;
    DHCPServer server(Parts());
    server.Configure(OfficeFiles().Write(), nullptr);
    EXPECT_FALSE(server.Start());
    EXPECT_TRUE(log.Contains(c.line)) << c.line;
    // A failed Start leaves the server not running.
    EXPECT_FALSE(server.Running());
  }
}

}  // namespace
}  // namespace zr::dhcp
