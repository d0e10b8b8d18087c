// Part of the server that decides which address goes where: the settings and
// record files it refuses, the order addresses are offered in, the probe's
// say, the sweep, the liveness check and the notices to the console.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/Bytes.h"
#include "dhcp/AddressPool.h"
#include "dhcp/DhcpStrings.h"
#include "platform/notify/fake_notifier.h"
#include "tests/dhcp/DhcpTestKit.h"

namespace zr::dhcp {
namespace {

using test::ConsoleFiles;
using test::HandlerRig;
using test::Ip;
using test::MacOf;

ConsoleFiles SmallPool() {
  ConsoleFiles f;
  f.ranges = {{Ip("192.0.2.10"), Ip("192.0.2.12")}};
  return f;
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every notice the pool raises is captured in notices; English makes the texts comparable with
    // DhcpStrings.
    SetProcessNotifier(&notices);
    SetUserLanguage(Language::English);
  }
  void TearDown() override {
    SetProcessNotifier(nullptr);
    ResetUserLanguage();
  }
  FakeNotifier notices;
};

TEST_F(PoolTest, ConfigurationAndFileFailuresStopWithTheirNotice) {
  struct Case {
    const char* name;
    std::function<void(ConsoleFiles&)> leaveOut;  // before the files are written
    std::vector<uint8_t> holdBytes, rangeBytes;   // written over the file when not empty
    int notice;
    std::function<void(const std::string& dir)> after = nullptr;  // once the files are written
  };
  // A hold file of the 12-byte header plus one stray byte.
  std::vector<uint8_t> thirteen(13, 0);
  StoreLe32(thirteen.data(), 0x26581946);
  // A 12-byte hold file that carries the range file's signature 0x26581947.
  std::vector<uint8_t> wrongId(12, 0);
  StoreLe32(wrongId.data(), 0x26581947);
  // The range header plus 9 bytes: one more than a whole 8-byte range.
  std::vector<uint8_t> rangeTail(12 + 9, 0);
  StoreLe32(rangeTail.data(), 0x26581947);
  auto none = [](ConsoleFiles&) {};
  const std::vector<Case> cases = {
      {"no DHCP.ini", [](ConsoleFiles& f) { f.writeDhcpIni = false; }, {}, {}, kStrDhcpIniFailed},
      {"pool start and end both 0", [](ConsoleFiles& f) { f.poolStart = f.poolEnd = ""; }, {}, {}, kStrNoRange},
      {"no ZRCtrl.ini", [](ConsoleFiles& f) { f.writeConsoleIni = false; }, {}, {}, kStrConsoleIniFailed},
      {"no LAN address", [](ConsoleFiles& f) { f.lanIp = ""; }, {}, {}, kStrLanNotSet},
      {"no LAN mask", [](ConsoleFiles& f) { f.lanMask = ""; }, {}, {}, kStrLanNotSet},
      {"no DhcpHold.DAT", [](ConsoleFiles& f) { f.writeHold = false; }, {}, {}, kStrHoldFileFailed},
      {"DhcpHold.DAT of 13 bytes", none, thirteen, {}, kStrHoldFileFailed},
      {"DhcpHold.DAT with the ranges' id", none, wrongId, {}, kStrHoldFileFailed},
      {"no DhcpIP.DAT", [](ConsoleFiles& f) { f.writeRange = false; }, {}, {}, kStrRangeFileFailed},
      {"DhcpIP.DAT not whole ranges", none, {}, rangeTail, kStrRangeFileFailed},
      {"DhcpHold.DAT is a directory", [](ConsoleFiles& f) { f.writeHold = false; }, {}, {}, kStrHoldFileFailed,
       [](const std::string& dir) { std::filesystem::create_directory(dir + "DhcpHold.DAT"); }},
  };
  for (const Case& c : cases) {
    // Cleared so the rig's own load in an earlier case leaves no notice behind.
    notices.notices.clear();
    ConsoleFiles files = SmallPool();
    c.leaveOut(files);
    HandlerRig rig(files);
    if (!c.holdBytes.empty()) test::WriteBytes(rig.dir + "DhcpHold.DAT", c.holdBytes);
    if (!c.rangeBytes.empty()) test::WriteBytes(rig.dir + "DhcpIP.DAT", c.rangeBytes);
    if (c.after) c.after(rig.dir);
    // A second pool loads the damaged directory, so the last notice belongs to this load, not to
    // the rig's load made before the overwrite.
    AddressPool pool(rig.clock, rig.timer, rig.messager);
    pool.SetRetryPause([](int) {});
    // Stops at the first failing load; notices.back() is therefore the failing step's notice.
    bool ok = pool.LoadConfig(rig.dir) && pool.LoadHoldFile(rig.dir) && pool.LoadRangeFile(rig.dir);
    EXPECT_FALSE(ok) << c.name;
    ASSERT_FALSE(notices.notices.empty()) << c.name;
    EXPECT_EQ(notices.notices.back().text, DhcpStrings().Load(c.notice)) << c.name;
  }
}

TEST_F(PoolTest, EmptyHoldFileOfTwelveBytesIsAccepted) {
  HandlerRig rig(SmallPool());
  ASSERT_TRUE(rig.loaded);
  EXPECT_EQ(rig.pool.HoldCount(), 0u);
  EXPECT_TRUE(notices.notices.empty());
  EXPECT_EQ(rig.pool.Settings().reply.lanIp, Ip("192.0.2.1"));
  EXPECT_EQ(rig.pool.Settings().poolName, "office");
}

TEST_F(PoolTest, OffersRunUpThroughTheRangesAndReturnedAddressesComeNext) {
  ConsoleFiles f;
  f.ranges = {{Ip("10.0.0.10"), Ip("10.0.0.12")}, {Ip("192.0.2.1"), Ip("192.0.2.2")}};
  HandlerRig rig(f);
  ASSERT_TRUE(rig.loaded);
  EXPECT_EQ(rig.pool.FreeList(),
            (std::vector<uint32_t>{Ip("192.0.2.2"), Ip("10.0.0.12"), Ip("10.0.0.11"), Ip("10.0.0.10")}))
      << "built at the front, the LAN address left out";

  std::vector<uint32_t> offered;
  for (uint8_t c = 1; c <= 3; ++c) offered.push_back(*rig.pool.OfferFree(MacOf(c), "", *rig.probe));
  EXPECT_EQ(offered, (std::vector<uint32_t>{Ip("10.0.0.10"), Ip("10.0.0.11"), Ip("10.0.0.12")}));

  // Client 2 asks again before the sweep: the same offer, renewed; the
  // others' offers expire.
  rig.clock.Advance(15000);
  EXPECT_EQ(rig.pool.OfferFree(MacOf(2), "", *rig.probe), Ip("10.0.0.11"));
  rig.SweepAfter(5000);
  EXPECT_EQ(rig.pool.FreeList(), (std::vector<uint32_t>{Ip("192.0.2.2"), Ip("10.0.0.10"), Ip("10.0.0.12")}));
  EXPECT_EQ(rig.pool.OfferFree(MacOf(4), "", *rig.probe), Ip("10.0.0.12")) << "the last returned is offered next";
  EXPECT_EQ(rig.pool.OfferFree(MacOf(5), "", *rig.probe), Ip("10.0.0.10"));
  EXPECT_EQ(rig.pool.OfferFree(MacOf(6), "", *rig.probe), Ip("192.0.2.2"));
  EXPECT_FALSE(rig.pool.OfferFree(MacOf(7), "", *rig.probe)) << "the LAN address is never offered";
}

TEST_F(PoolTest, RangeEndingAtTheLastAddressEndsAndIsBounded) {
  ConsoleFiles f;
  f.ranges = {{Ip("255.255.255.250"), Ip("255.255.255.255")}, {Ip("10.0.0.0"), Ip("10.255.255.255")}};
  HandlerRig rig(f);
  ASSERT_TRUE(rig.loaded);
  EXPECT_EQ(rig.pool.FreeList().size(), kMaxPoolAddresses);
  EXPECT_EQ(rig.pool.FreeList().back(), Ip("255.255.255.250"));
}

TEST_F(PoolTest, ReservationsOutsideTheRangesAreDroppedAndTheFirstOfAnAddressDecides) {
  ConsoleFiles f = SmallPool();
  console::HoldRecord outside{"far", Ip("198.51.100.7"), 1, MacOf(1), 0, ""};
  console::HoldRecord first{"a", Ip("192.0.2.11"), 1, MacOf(2), 0, ""};
  console::HoldRecord second{"b", Ip("192.0.2.11"), 1, MacOf(3), 0, ""};
  console::HoldRecord byName{"c", Ip("192.0.2.12"), 0, {}, 1, "Printer"};
  // The record outside the range is dropped; the two with the same address both keep it; the
  // name-only record has no MAC. That leaves 3.
  f.holds = {outside, first, second, byName};
  HandlerRig rig(f);
  ASSERT_TRUE(rig.loaded);
  EXPECT_EQ(rig.pool.HoldCount(), 3u);
  EXPECT_FALSE(rig.pool.FindHold(MacOf(1), "")) << "dropped: outside every range";
  EXPECT_EQ(rig.pool.FindHold(MacOf(2), ""), Ip("192.0.2.11"));
  EXPECT_EQ(rig.pool.FindHold(MacOf(3), ""), Ip("192.0.2.11"));
  EXPECT_EQ(rig.pool.FindHold(MacOf(9), "PRINTER"), Ip("192.0.2.12")) << "names compare without case";
  EXPECT_FALSE(rig.pool.FindHold(MacOf(9), "printer2"));
  EXPECT_EQ(rig.pool.FreeList(), std::vector<uint32_t>{Ip("192.0.2.10")}) << "reserved addresses are never free";
}

TEST_F(PoolTest, CheckHoldAsksTheWire) {
  ConsoleFiles f = SmallPool();
  f.holds = {{"pc", Ip("192.0.2.11"), 1, MacOf(2), 0, ""}};
  HandlerRig rig(f);
  ASSERT_TRUE(rig.loaded);
  // Silent: offered, on the wait list, once.
  EXPECT_TRUE(rig.pool.CheckHold(MacOf(2), Ip("192.0.2.11"), "pc", *rig.probe));
  EXPECT_TRUE(rig.pool.CheckHold(MacOf(2), Ip("192.0.2.11"), "pc", *rig.probe));
  ASSERT_EQ(rig.pool.WaitList().size(), 1u);
  EXPECT_EQ(rig.pool.WaitList()[0].hostName, "pc");
  // Answered by the client itself: fine; by another computer: refused.
  rig.arp->Answer(htonl(Ip("192.0.2.11")), MacOf(2));
  EXPECT_TRUE(rig.pool.CheckHold(MacOf(2), Ip("192.0.2.11"), "", *rig.probe));
  rig.arp->Answer(htonl(Ip("192.0.2.11")), MacOf(8));
  EXPECT_FALSE(rig.pool.CheckHold(MacOf(2), Ip("192.0.2.11"), "", *rig.probe));
  // The probe: the LAN interface, an RFC 5227 probe within the time-out.
  const ArpRequest& last = rig.arp->probes.back();
  EXPECT_EQ(last.ifindex, 3u);
  // Sender address 0, as an RFC 5227 probe requires, sent on lan0 (index 3) with the probe's own
  // time-out.
  EXPECT_EQ(last.sender, 0u);
  EXPECT_EQ(last.timeoutMs, CFwIPMAC::kProbeTimeoutMs);
}

TEST_F(PoolTest, AddressInUseOnTheWireIsSkippedAndComesBackWhenItFallsSilent) {
  MessageThread console("console", 64);
  HandlerRig rig(SmallPool(), &console);
  ASSERT_TRUE(rig.loaded);
  const Mac stranger = MacOf(0x77);
  // The stranger's answer makes .10 unavailable, so the first offer skips to .11 and .10 is
  // recorded as a lease with the stranger's MAC and no name.
  rig.arp->Answer(htonl(Ip("192.0.2.10")), stranger);
  EXPECT_EQ(rig.pool.OfferFree(MacOf(1), "", *rig.probe), Ip("192.0.2.11"));
  std::vector<LeaseRecord> leases;
  rig.pool.CopyLeases(leases);
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0], (LeaseRecord{Ip("192.0.2.10"), stranger, "", 0}));
  EXPECT_EQ(console.Pending(), 0u) << "an address found in use is not reported";

  // Still there at the first liveness pass, gone at the second.
  std::atomic<bool> running{true};
  // The first pass still gets the stranger's answer, so the lease stays; after Forget the second
  // pass finds silence.
  rig.pool.ProbeLeases(*rig.probe, running);
  rig.pool.DrainLost();
  leases.clear();
  rig.pool.CopyLeases(leases);
  EXPECT_EQ(leases.size(), 1u);
  rig.arp->Forget(htonl(Ip("192.0.2.10")));
  rig.pool.ProbeLeases(*rig.probe, running);
  rig.pool.DrainLost();
  leases.clear();
  rig.pool.CopyLeases(leases);
  EXPECT_TRUE(leases.empty());
  // The freed address goes to the back of the free list, where the next offer is taken from.
  EXPECT_EQ(rig.pool.FreeList().back(), Ip("192.0.2.10")) << "the next one offered";
  auto m = console.Wait(0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->lParam, MSG_LEASE_REMOVED);
  std::vector<uint8_t> data;
  // The notice carries only an id in wParam; the lease record itself is taken from the messager
  // under that id.
  ASSERT_TRUE(rig.messager.Take(static_cast<int>(m->wParam), data));
  EXPECT_EQ(console::DecodeLeaseRecord(data)->address, Ip("192.0.2.10"));
}

TEST_F(PoolTest, LivenessCheckKeepsLeasesWhenTheProbeCannotBeMade) {
  HandlerRig rig(SmallPool());
  ASSERT_TRUE(rig.loaded);
  rig.pool.AddUse(LeaseRecord{Ip("192.0.2.10"), MacOf(1), "", 5});
  // A probe whose interface went away: it fails, it does not fall silent.
  rig.netlink.interfaces.clear();
  // With no interfaces the probe's init fails; a failed probe must not count as silence, so the
  // lease survives.
  CFwIPMAC broken(std::make_unique<FakeArpProbe>(), rig.netlink);
  EXPECT_FALSE(broken.init(Ip("192.0.2.1")));
  std::atomic<bool> running{true};
  rig.pool.ProbeLeases(broken, running);
  rig.pool.DrainLost();
  std::vector<LeaseRecord> leases;
  rig.pool.CopyLeases(leases);
  EXPECT_EQ(leases.size(), 1u);
}

TEST_F(PoolTest, SweepConfirmsAcknowledgedLeasesAndTellsTheConsole) {
  MessageThread console("console", 64);
  HandlerRig rig(SmallPool(), &console);
  ASSERT_TRUE(rig.loaded);
  LeaseRecord lease{Ip("192.0.2.10"), MacOf(1), "pc", 0};
  // The address is taken from the free list before the lease is touched and put on the list
  // awaiting confirmation.
  ASSERT_TRUE(rig.pool.TakeFree(lease.address));
  rig.pool.Touch(lease);
  rig.pool.AddInure(lease);
  // 19999 ms is one short of the 20000 ms period, so the sweep finds the flag down and confirms
  // nothing.
  rig.SweepAfter(19999);
  EXPECT_EQ(rig.pool.InureList().size(), 1u) << "the timer has not fired yet";
  rig.SweepAfter(1);
  EXPECT_TRUE(rig.pool.InureList().empty());
  std::vector<LeaseRecord> leases;
  rig.pool.CopyLeases(leases);
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].hostName, "pc");
  auto m = console.Wait(0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, kMsgData);
  EXPECT_EQ(m->lParam, MSG_LEASE_ADDED);
  // A lost queue that is full loses the message, not the lease.
  for (int i = 0; i < kLostQueueSlots; ++i) {
    uint8_t none[4] = {};
    ASSERT_TRUE(rig.pool.LostQueue().Put(MSG_LEASE_LOST, none, 4));
  }
  std::atomic<bool> running{true};
  // With no answers every lease falls silent; the failed Put shows up as MSG_ERR_NoBuff.
  rig.arp->answers.clear();
  rig.pool.ProbeLeases(*rig.probe, running);
  EXPECT_EQ(rig.pool.LostQueue().Error(), MSG_ERR_NoBuff);
  rig.pool.DrainLost();  // the 50 addresses 0.0.0.0 are not leased: ignored
  leases.clear();
  rig.pool.CopyLeases(leases);
  // The queue held only filler entries, so the lease whose message was dropped is still leased.
  EXPECT_EQ(leases.size(), 1u);
}

}  // namespace
}  // namespace zr::dhcp
