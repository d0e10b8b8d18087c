#include "nat/core/WanLines.h"

#include <gtest/gtest.h>

#include "nat/core/fake_driver_link.h"
#include "platform/clock/fake_clock.h"
#include "platform/netlink/fake_netlink.h"
#include "platform/ping/fake_pinger.h"
#include "platform/sysfs/LinkCounters.h"
#include "tests/nat/core/log_capture.h"
#include "tests/nat/core/record_builder.h"

namespace zr::nat {
namespace {

using test::Ip;

class WanLinesTest : public ::testing::Test {
 protected:
  // The bindings reuse the fake interfaces' indexes 2, 3 and 9; wan1 carries two addresses, so its
  // six-slot record has more than one slot filled.
  WanLinesTest() {
    netlink.interfaces = {
        FakeNetlink::Ethernet(2, "lan0", {2, 0, 0, 0, 0, 1}, {{"192.0.2.1", 24}}),
        FakeNetlink::Ethernet(3, "wan1", {2, 0, 0, 0, 1, 1}, {{"198.51.100.12", 24}, {"198.51.100.13", 24}}),
        FakeNetlink::Ppp(9, "ppp0", "203.0.113.77", "203.0.113.1"),
    };
    LineBindings& b = driver.Bindings();
    b.lanAdapter = 2;
    b.lineAdapter[0] = 3;
    b.lineIfName[0] = "wan1";
    b.lineAdapter[1] = 9;
    b.lineIfName[1] = "ppp0";
    driver.Settings().lineEnabled = {1, 1, 0, 0};
    // WanLinesParts takes raw pointers to the fakes; they are declared before lines, so they are
    // destroyed after it.
    lines = std::make_unique<WanLines>(WanLinesParts{&driver, &netlink, &counters, &pinger, &clock});
  }

  FakeDriverLink driver;
  FakeNetlink netlink;
  FakeLinkCounters counters;
  FakePinger pinger;
  FakeClock clock{1000};
  std::unique_ptr<WanLines> lines;
  test::LogCapture log;
};

TEST_F(WanLinesTest, AddressUpdateTellsTheDriverAndRetriesWhenNothingChanged) {
  // The first update sends three records in line order, wan1 then ppp0, with the LAN's record
  // last.
  lines->UpdateLineAddresses();
  // Both lines and the LAN, numeric.
  ASSERT_EQ(driver.addressRecords.size(), 3u);
  EXPECT_EQ(driver.addressRecords[0].first, 3u);
  // Slots after the interface's two addresses stay zero, as the log line's trailing empty address
  // shows.
  EXPECT_EQ(driver.addressRecords[0].second, (std::array<uint32_t, 6>{0xC633640C, 0xC633640D, 0, 0, 0, 0}));
  EXPECT_EQ(driver.addressRecords[1].first, 9u) << "a dial-up line reads its own link";
  EXPECT_EQ(driver.addressRecords[1].second[0], 0xCB00714Du);
  EXPECT_EQ(driver.addressRecords[2].first, 2u);
  EXPECT_TRUE(log.Contains("Set No.0 Wan line with IP Address = 198.51.100.12****198.51.100.13****0.0.0.0****"));
  EXPECT_TRUE(log.Contains("Set No.1 Wan line with IP Address = 203.0.113.77****"));
  // A real change needs no retry.
  EXPECT_FALSE(lines->RetryAddressUpdate());

  // Nothing new: the update asks for itself again on every pass, 101 times,
  // logging on every twentieth; the LAN's record goes down every time.
  int passes = 0;
  // The loop ends when RetryAddressUpdate turns false; the cap of 500 only keeps a retry that
  // never stops from hanging the test.
  do {
    lines->UpdateLineAddresses();
    ++passes;
  } while (lines->RetryAddressUpdate() && passes < 500);
  EXPECT_EQ(passes, 101);
  EXPECT_EQ(log.Count("Get the Same Wan IP,then UpdateAdapterIPAddress again.\n"), 6u);
  // That is 3 records from the first update plus one LAN record for each of the 101 repeat passes;
  // the unchanged lines send nothing.
  EXPECT_EQ(driver.addressRecords.size(), 3u + 101u);
  // Once the retries stop, the same-address counter is back at zero.
  EXPECT_EQ(lines->SameAddressCount(), 0u);

  // The line's address changes: the driver hears of it.
  netlink.interfaces[1] = FakeNetlink::Ethernet(3, "wan1", {2, 0, 0, 0, 1, 1}, {{"198.51.100.40", 24}});
  driver.addressRecords.clear();
  lines->UpdateLineAddresses();
  ASSERT_EQ(driver.addressRecords.size(), 3u);
  EXPECT_EQ(driver.addressRecords[0].second[0], 0xC6336428u);
  EXPECT_FALSE(lines->RetryAddressUpdate());

  // A line that goes down drops out of the update.
  driver.Bindings().lineAdapter[1] = kNoAdapter;
  driver.addressRecords.clear();
  lines->UpdateLineAddresses();
  ASSERT_EQ(driver.addressRecords.size(), 2u);
  EXPECT_EQ(driver.addressRecords[0].first, 3u);
}

TEST_F(WanLinesTest, LineRatesFromTheInterfaceCounters) {
  // Each pair is received then sent bytes: the first feeds rateB and the second feeds rateA.
  counters.counts["wan1"] = {1000000, 500000};
  counters.counts["ppp0"] = {0, 0};
  lines->SampleLineStats();  // the first sample only sets the start
  EXPECT_EQ(driver.Rates().rateB[0].load(), 0u);

  // Advancing the clock by 1000 counts as one second here: 300000 bytes received over it give a
  // rateB of 300000.
  clock.Advance(1000);
  counters.counts["wan1"] = {1000000 + 300000, 500000 + 2048};
  lines->SampleLineStats();
  EXPECT_EQ(driver.Rates().rateB[0].load(), 300000u) << "received: the download side";
  EXPECT_EQ(driver.Rates().rateA[0].load(), 2048u) << "sent";

  // A late sample is a rate over the time that passed.
  clock.Advance(2000);
  counters.counts["wan1"] = {1300000 + 600000, 502048};
  lines->SampleLineStats();
  EXPECT_EQ(driver.Rates().rateB[0].load(), 300000u);
  EXPECT_EQ(driver.Rates().rateA[0].load(), 0u);

  // Counters that start again (the interface was made anew) are no traffic.
  clock.Advance(1000);
  // Counts below the last sample give a rate of 0, not a huge unsigned difference.
  counters.counts["wan1"] = {10, 10};
  lines->SampleLineStats();
  EXPECT_EQ(driver.Rates().rateB[0].load(), 0u);

  // The dial-up comes back on another interface: it starts over.
  driver.Bindings().lineIfName[1] = "ppp1";
  counters.counts["ppp1"] = {90000, 90000};
  clock.Advance(1000);
  lines->SampleLineStats();
  EXPECT_EQ(driver.Rates().rateB[1].load(), 0u);
  clock.Advance(1000);
  counters.counts["ppp1"] = {91000, 90000};
  lines->SampleLineStats();
  EXPECT_EQ(driver.Rates().rateB[1].load(), 1000u);
}

TEST_F(WanLinesTest, PrimeLinesPingsEachBoundLinesServers) {
  LineBindings& b = driver.Bindings();
  b.lineDns1Text[0] = "198.51.100.53";
  b.lineDns2Text[0] = "198.51.100.54";
  b.lineDns2[0] = Ip("198.51.100.54");
  b.lineDns1Text[1] = "203.0.113.53";
  b.lineDns1Text[2] = "198.18.0.53";  // line 3 is not bound
  lines->PrimeLines();
  ASSERT_EQ(pinger.calls.size(), 3u);
  EXPECT_EQ(pinger.calls[0].target, "198.51.100.53");
  EXPECT_EQ(pinger.calls[0].count, 2);
  EXPECT_EQ(pinger.calls[1].target, "198.51.100.54");
  EXPECT_EQ(pinger.calls[1].count, 2);
  EXPECT_EQ(pinger.calls[2].target, "203.0.113.53");
  EXPECT_EQ(pinger.calls[2].count, 4);
}

// The first call only arms the watcher. Removing ppp0 and notifying reports true exactly once, and
// the snapshot then lists ppp0 as removed.
TEST_F(WanLinesTest, WatcherReportsEachChangeOnce) {
  EXPECT_FALSE(lines->AddressListChanged()) << "arming is no change";
  EXPECT_FALSE(lines->AddressListChanged());
  netlink.interfaces.pop_back();
  netlink.NotifyChange();
  EXPECT_TRUE(lines->AddressListChanged());
  EXPECT_FALSE(lines->AddressListChanged());
  ASSERT_EQ(lines->Snapshot().Removed().size(), 1u);
  EXPECT_EQ(lines->Snapshot().Removed()[0].name, "ppp0");
}

// While arming fails, the call reports no change. The first successful arm afterwards reports one
// change, and the next call reports none.
TEST(WanLinesWatcherTest, AWatcherThatCouldNotArmCountsAsAChangeOnceArmed) {
  FakeDriverLink driver;
  FakeNetlink netlink;
  FakeLinkCounters counters;
  FakePinger pinger;
  FakeClock clock;
  WanLines lines(WanLinesParts{&driver, &netlink, &counters, &pinger, &clock});
  netlink.watchFailure = MakeError(ENOBUFS, "no room");
  EXPECT_FALSE(lines.AddressListChanged());
  netlink.watchFailure.reset();
  EXPECT_TRUE(lines.AddressListChanged()) << "what happened meanwhile is unknown";
  EXPECT_FALSE(lines.AddressListChanged());
}

}  // namespace
}  // namespace zr::nat
