// Binding the console's adapters to the library's handles, and handing the
// adapters' addresses over when they change.
#include <gtest/gtest.h>

#include "firewall/AdapterBinding.h"
#include "tests/firewall/FirewallTestKit.h"

namespace zr::fw {
namespace {

using test::FirewallTest;
using test::Ip;
using test::kLan;
using test::kLanMac;
using test::kWan1;
using test::kWan1Mac;
using test::kWan2;

// The one handle that the fixture's adapter list gives to both the dial-up and the PPP adapter
// names.
constexpr uint32_t kDialUp = 0x80000001;

// `binding` is built after the FirewallTest base, so the fake packet library and netlink it refers
// to already exist.
class BindingTest : public FirewallTest {
 protected:
  uint32_t Bind() { return binding.BindAdapters(); }
  AdapterBinding binding{packet, netlink};
};

TEST_F(BindingTest, BindsByMacText) {
  ASSERT_EQ(Bind(), kBindOk);
  EXPECT_EQ(binding.LanAdapter(), kLan);
  EXPECT_EQ(binding.WanAdapters(), (std::array<uint32_t, 4>{kWan1, kWan2, 0, 0}));
  EXPECT_FALSE(binding.WanIsDialUp(0));
  EXPECT_TRUE(ErrorCodes().empty());
}

TEST_F(BindingTest, MacTextForms) {
  struct Case {
    std::string text;
    bool binds;
  } cases[] = {
      {"0x02-0x00-0x00-0x00-0x02-0x01", true},
      {"0x02.0x00.0x00.0x00.0x02.0x01", true},  // the separators are not looked at
      {"0x02-0x00-0x00-0x00-0x02-0x1", false},  // 28 characters
      {"", false},
  };
  for (const Case& c : cases) {
    // The log is cleared for each case, so ErrorCodes holds only the code this case writes.
    ClearErrorLog();
    Set("CtrSysinfo", "WanMac", c.text);
    WriteIni();
    // A fresh binding for each case, so adapters bound by an earlier case cannot hide a failure.
    AdapterBinding fresh(packet, netlink);
    uint32_t r = fresh.BindAdapters();
    EXPECT_EQ(r, c.binds ? kBindOk : kBindBadWanMac) << c.text;
    if (c.binds) {
      EXPECT_EQ(fresh.WanAdapter(0), kWan1) << c.text;
    } else {
      EXPECT_EQ(ErrorCodes(), std::vector<uint32_t>{8}) << c.text;
    }
  }
}

TEST_F(BindingTest, ConfigurationFailuresAndTheirCodes) {
  struct Case {
    const char* what;
    std::function<void(BindingTest&)> change;
    uint32_t code;
  } cases[] = {
      {"an unused line's MAC is still required", [](BindingTest& t) { t.Set("CtrSysinfo", "WanMac3", ""); }, 8},
      {"LanMac invalid", [](BindingTest& t) { t.Set("CtrSysinfo", "LanMac", "0x02-0x00"); }, 9},
      {"LanAdpter empty", [](BindingTest& t) { t.Set("CtrSysinfo", "LanAdpter", ""); }, 15},
      {"line 2 in use without a name", [](BindingTest& t) { t.Set("CtrSysinfo", "WanAdpter2", ""); }, 15},
      {"dial-up adapter missing",
       [](BindingTest& t) {
         t.Set("CtrSysinfo", "WanAdpter", "PPP Adapter.");
         t.packet.SetAdapters({{kLan, kLanMac, "lan0"}});
       },
       20},
      {"nothing found",
       [](BindingTest& t) { t.packet.SetAdapters({{9, {2, 9, 9, 9, 9, 9}, "x"}}); }, 22},
      {"LAN is line 2",
       [](BindingTest& t) { t.Set("CtrSysinfo", "WanMac2", test::MacText(kLanMac)); }, 23},
  };
  for (const Case& c : cases) {
    // Calling SetUp again gives each case a new directory and error log, and resets every key the
    // cases change, along with the library's adapter list.
    SetUp();
    c.change(*this);
    WriteIni();
    AdapterBinding fresh(packet, netlink);
    EXPECT_EQ(fresh.BindAdapters(), c.code) << c.what;
    EXPECT_EQ(ErrorCodes(), std::vector<uint32_t>{c.code}) << c.what;
    if (c.code == 23) {
      EXPECT_EQ(fresh.LanAdapter(), 0u);
      EXPECT_EQ(fresh.WanAdapter(1), 0u);
    }
    // TearDown clears the process hooks before the next case's SetUp points them at the fixture
    // again.
    TearDown();
  }
}

TEST_F(BindingTest, NoIniAndNoAdapterList) {
  ::unlink((dir + "ZRCtrl.ini").c_str());
  EXPECT_EQ(Bind(), kBindNoIni);
  // ZRCtrl.ini is still deleted here, so this call also finds no file.
  registry.FailWith(MakeError(EIO, "gone"));
  EXPECT_EQ(Bind(), kBindNoIni);
  registry.ClearFailure();
  // The ini is still missing, yet the failing adapter list is what gets reported. Its one failure
  // writes two lines, both with code 55, from the two units that the last lines name.
  packet.SetAdapterListFails(true);
  EXPECT_EQ(Bind(), kBindNoList);
  auto lines = ErrorLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[2].find("FwDrvInterface"), std::string::npos);
  EXPECT_NE(lines[3].find("MainThread"), std::string::npos);
  EXPECT_EQ(ErrorCodes(), (std::vector<uint32_t>{10, 10, 55, 55}));
}

TEST_F(BindingTest, LanEqualToLineOneLeavesTheLanAlone) {
  Set("CtrSysinfo", "WanMac", test::MacText(kLanMac));
  WriteIni();
  ASSERT_EQ(Bind(), kBindOk);
  EXPECT_EQ(binding.LanAdapter(), kLan);
  EXPECT_EQ(binding.WanAdapters(), (std::array<uint32_t, 4>{}));
}

TEST_F(BindingTest, ALanNotFoundIsNotTheSameAsAnUnusedLine) {
  // Neither a LAN of 0 nor an unused line of 0 is an adapter: line 1 stays.
  Set("CtrSysinfo", "LanMac", test::MacText({2, 7, 7, 7, 7, 7}));
  WriteIni();
  ASSERT_EQ(Bind(), kBindOk);
  EXPECT_EQ(binding.LanAdapter(), 0u);
  EXPECT_EQ(binding.WanAdapter(0), kWan1);
}

TEST_F(BindingTest, DialUpNamesAndAHandleThatSurvivesALostAdapter) {
  Set("CtrSysinfo", "WanAdpter", "PPP Adapter.");
  Set("CtrSysinfo", "WanAdpter2", "TARVEXS_NDIS_WAN_ADAPTER");
  WriteIni();
  ASSERT_EQ(Bind(), kBindOk);
  // Both the dial-up name and the PPP name resolve to the single dial-up handle.
  EXPECT_EQ(binding.WanAdapter(0), kDialUp);
  EXPECT_EQ(binding.WanAdapter(1), kDialUp);
  EXPECT_TRUE(binding.WanIsDialUp(1));

  Set("CtrSysinfo", "WanAdpter", "wan1");
  WriteIni();
  ASSERT_EQ(Bind(), kBindOk);
  EXPECT_EQ(binding.WanAdapter(0), kWan1);
  // The library now lists only the LAN and the dial-up adapter, so wan1 cannot be found on this
  // rebind.
  packet.SetAdapters({{kLan, kLanMac, "lan0"}, {kDialUp, {}, kDialUpAdapterName}});
  ASSERT_EQ(Bind(), kBindOk);
  EXPECT_EQ(binding.WanAdapter(0), kWan1);  // not found this time: kept
}

TEST_F(BindingTest, AddressesGoToTheLibraryWhenTheyChange) {
  binding.UpdateAddresses();
  auto sets = packet.CallsOf("SetAdapterIPAddress");
  ASSERT_EQ(sets.size(), 3u);  // line 1, line 2, then the LAN
  // A record is the first kAddressRecordSize bytes of the call. It holds the adapter handle and
  // six address slots, and unused slots are zero.
  auto wan1 = DecodeAddressRecord(std::span<const uint8_t, kAddressRecordSize>(sets[0].bytes.data(), kAddressRecordSize));
  EXPECT_EQ(wan1.adapter, kWan1);
  EXPECT_EQ(wan1.addresses, (std::array<uint32_t, 6>{Ip("198.51.100.2")}));
  EXPECT_EQ(sets[2].adapter, kLan);
  EXPECT_FALSE(binding.AddressesPending());

  // Nothing changed: only the LAN again, and a re-read is pending.
  packet.ClearCalls();
  binding.UpdateAddresses();
  sets = packet.CallsOf("SetAdapterIPAddress");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].adapter, kLan);
  EXPECT_TRUE(binding.AddressesPending());

  // A second address on line 1.
  netlink.interfaces[1].addresses.push_back(netlink.interfaces[2].addresses[0]);
  packet.ClearCalls();
  binding.UpdateAddresses();
  sets = packet.CallsOf("SetAdapterIPAddress");
  ASSERT_EQ(sets.size(), 3u);
  wan1 = DecodeAddressRecord(std::span<const uint8_t, kAddressRecordSize>(sets[0].bytes.data(), kAddressRecordSize));
  EXPECT_EQ(wan1.addresses, (std::array<uint32_t, 6>{Ip("198.51.100.2"), Ip("203.0.113.2")}));
  EXPECT_FALSE(binding.AddressesPending());
}

TEST_F(BindingTest, DialUpLinesGatherTheAddressesOfEveryPppLink) {
  Set("CtrSysinfo", "WanAdpter", "TARVEXS_NDIS_WAN_ADAPTER");
  Set("CtrSysinfo", "nIfUsed2", "0");
  WriteIni();
  // Each PPP interface carries a local address and a peer address. Only the local addresses appear
  // in the line's record.
  netlink.interfaces.push_back(FakeNetlink::Ppp(7, "ppp0", "198.18.5.1", "198.18.5.254"));
  netlink.interfaces.push_back(FakeNetlink::Ppp(8, "ppp1", "198.18.6.1", "198.18.6.254"));
  binding.UpdateAddresses();
  auto sets = packet.CallsOf("SetAdapterIPAddress");
  ASSERT_EQ(sets.size(), 2u);
  auto line = DecodeAddressRecord(std::span<const uint8_t, kAddressRecordSize>(sets[0].bytes.data(), kAddressRecordSize));
  EXPECT_EQ(line.adapter, kDialUp);
  EXPECT_EQ(line.addresses, (std::array<uint32_t, 6>{Ip("198.18.5.1"), Ip("198.18.6.1")}));
}

}  // namespace
}  // namespace zr::fw
