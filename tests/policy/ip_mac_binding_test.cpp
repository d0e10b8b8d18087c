/*
 * Tests IpMacBinding, which loads a binding file and answers whether an address may open sessions
 * from a given MAC. Also tests DnatServerTable with ReadIpMacTable and WriteIpMacTable, which keep
 * a remembered address-to-MAC table in a CRLF text file. The fixture writes binding files with the
 * console writer into a TempDir, optionally followed by stray bytes that damage them. One test
 * reloads from a second thread while another thread keeps checking.
 */
#include "policy/IpMacBinding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "console/ConsoleFiles.h"
#include "console/IpMacFiles.h"
#include "platform/clock/fake_clock.h"
#include "tests/platform/registry/temp_dir.h"

namespace zr::policy {
namespace {

const Mac kMacA{2, 0, 0x5e, 0, 0x53, 0x0a};
const Mac kMacB{2, 0, 0x5e, 0, 0x53, 0x0b};
constexpr uint32_t kHost = 0xC0000205;   // 192.0.2.5
constexpr uint32_t kOther = 0xC0000206;  // 192.0.2.6

class IpMacBindingTest : public ::testing::Test {
 protected:
  std::string Dir() const { return dir_.Path() + "/"; }
  // Any tail is appended after the encoded file, which makes the file damaged.
  void WriteBinding(uint32_t enabled, uint8_t allowUnbound, std::vector<console::IpMacBinding> records,
                    const std::string& tail = "") {
    console::IpMacBindingFile file{enabled, allowUnbound, std::move(records)};
    auto bytes = console::WriteIpMacBindingFile(file);
    zr::testing::WriteBytes(dir_ / std::string(console::kIpMacBindingFileName),
                            std::string(bytes.begin(), bytes.end()) + tail);
  }

  zr::testing::TempDir dir_;
  IpMacBinding binding_;
};

// With binding off, every check passes. With it on, a bound host passes only with its bound MAC,
// and an unbound host passes only when allowUnbound is set.
TEST_F(IpMacBindingTest, TheFileDecidesWhoOpensSessions) {
  struct Case {
    const char* name;
    uint32_t enabled;
    uint8_t allowUnbound;
    bool hostWithA, hostWithB, other;
  } cases[] = {
      {"off", 0, 0, true, true, true},
      {"onAllowUnbound", 1, 1, true, false, true},
      {"onStrict", 1, 0, true, false, false},
  };
  for (const Case& c : cases) {
    WriteBinding(c.enabled, c.allowUnbound, {{kHost, kMacB}, {kHost, kMacA}});  // the later record wins
    ASSERT_TRUE(binding_.LoadIpMacBinding(Dir())) << c.name;
    EXPECT_EQ(binding_.CheckIpMacBinding(kHost, kMacA), c.hostWithA) << c.name;
    EXPECT_EQ(binding_.CheckIpMacBinding(kHost, kMacB), c.hostWithB) << c.name;
    EXPECT_EQ(binding_.CheckIpMacBinding(kOther, kMacA), c.other) << c.name;
  }
}

// Binding is on, the file is strict, and there are no records, so even kHost is unbound and
// refused.
TEST_F(IpMacBindingTest, AHeaderAloneWithBindingOnRefusesEveryone) {
  WriteBinding(1, 0, {});
  ASSERT_TRUE(binding_.LoadIpMacBinding(Dir()));
  EXPECT_FALSE(binding_.CheckIpMacBinding(kHost, kMacA));
}

// A missing file and an empty directory both report kBindingMissing; until something is loaded,
// every check passes.
TEST_F(IpMacBindingTest, FilesThatFailLeaveAnEmptyTable) {
  BindingFileResult result{};
  EXPECT_FALSE(binding_.LoadIpMacBinding(Dir(), &result));
  EXPECT_EQ(result, kBindingMissing);
  EXPECT_FALSE(binding_.LoadIpMacBinding("", &result));
  EXPECT_EQ(result, kBindingMissing);
  EXPECT_TRUE(binding_.CheckIpMacBinding(kHost, kMacA));  // never loaded: nothing refused

  // 25 bytes: the header's flags take effect, the table stays empty.
  WriteBinding(1, 0, {}, "x");
  EXPECT_FALSE(binding_.LoadIpMacBinding(Dir(), &result));
  EXPECT_EQ(result, kBindingDamaged);
  EXPECT_EQ(binding_.Enabled(), 1u);
  EXPECT_EQ(binding_.AllowUnbound(), 0);
  EXPECT_FALSE(binding_.CheckIpMacBinding(kHost, kMacA));

  // A wrong tag keeps the flags as they were.
  WriteBinding(0, 1, {{kHost, kMacA}});
  std::string bytes = zr::testing::ReadBytes(dir_ / std::string(console::kIpMacBindingFileName));
  bytes[0] = 'X';
  zr::testing::WriteBytes(dir_ / std::string(console::kIpMacBindingFileName), bytes);
  EXPECT_FALSE(binding_.LoadIpMacBinding(Dir(), &result));
  EXPECT_EQ(result, kBindingDamaged);
  EXPECT_EQ(binding_.Enabled(), 1u);
  EXPECT_EQ(binding_.BoundCount(), 0u);
}

// A check made while the table is reloaded sees the old table or the new
// one, never a part of either.
TEST_F(IpMacBindingTest, ChecksNeverSeeAHalfBuiltTable) {
  std::vector<console::IpMacBinding> many;
  for (uint32_t i = 0; i < 2000; ++i) many.push_back({0xC6120000 + i, kMacB});
  many.push_back({kHost, kMacA});
  WriteBinding(1, 0, many);
  ASSERT_TRUE(binding_.LoadIpMacBinding(Dir()));
  std::atomic<bool> stop{false};
  std::thread reloader([&] {
    while (!stop.load()) binding_.LoadIpMacBinding(Dir());
  });
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(binding_.CheckIpMacBinding(kHost, kMacA));
  stop = true;
  reloader.join();
}

// Adding a server twice lists it once. The first line is a date; the line without a tab and the
// one with a bad MAC are skipped, and hex is read in either case. A remembered MAC answers Lookup
// only for an added server, while other addresses are only listed; SetResolved then maps them.
TEST(DnatServerTable, RememberedAddressesMergeByTheirOwnRules) {
  zr::testing::TempDir dir;
  DnatServerTable servers;
  servers.AddServer(kHost);
  servers.AddServer(kHost);  // once only
  zr::testing::WriteBytes(dir / std::string(console::kIpMacTableFileName),
                          "2024/01/02 03:04:05\r\n"
                          "192.0.2.5\t02-00-5e-00-53-0a\r\n"
                          "192.0.2.6\t02-00-5E-00-53-0B\r\n"
                          "no tab here\r\n"
                          "192.0.2.7\tnot-a-mac\r\n");
  ReadIpMacTable(servers, dir.Path() + "/");
  EXPECT_EQ(servers.Lookup(kHost), kMacA);
  EXPECT_EQ(servers.Lookup(kOther), std::nullopt);  // listed, not mapped
  EXPECT_EQ(servers.List(), (std::vector<ServerMacEntry>{{kHost, kMacA}, {kOther, kMacB}}));
  servers.SetResolved(kOther, kMacA);
  EXPECT_EQ(servers.Lookup(kOther), kMacA);
  EXPECT_EQ(servers.List()[1].mac, kMacA);
}

// kHost is added and resolved to A, and the other two addresses are only remembered.
TEST(DnatServerTable, TheTableIsWrittenAtStop) {
  zr::testing::TempDir dir;
  DnatServerTable servers;
  servers.AddServer(kHost);
  servers.MergeRemembered(kOther, kMacB);
  servers.MergeRemembered(0xC0000207, kMacA);
  servers.SetResolved(kHost, kMacA);
  FakeClock clock(0, 1700000000);
  const std::string path = dir / std::string(console::kIpMacTableFileName);

  EXPECT_EQ(WriteIpMacTable(servers, dir.Path() + "/", false, clock), kTableNoPath);  // not there, not created
  EXPECT_EQ(WriteIpMacTable(servers, "", true, clock), kTableNoPath);
  // The file starts with the clock's local time. Entries follow in address order, in lower-case
  // hex, each line ending in CRLF.
  ASSERT_EQ(WriteIpMacTable(servers, dir.Path() + "/", true, clock), kTableWritten);
  const std::tm t = clock.LocalNow();
  const std::string date =
      console::FormatIpMacTableDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  EXPECT_EQ(zr::testing::ReadBytes(path), date +
                                              "\r\n192.0.2.5\t02-00-5e-00-53-0a\r\n"
                                              "192.0.2.6\t02-00-5e-00-53-0b\r\n"
                                              "192.0.2.7\t02-00-5e-00-53-0a\r\n");
  // Read back, it gives the same list.
  DnatServerTable again;
  again.AddServer(kHost);
  // Reading the file back into a table that adds the same server reproduces the list.
  ReadIpMacTable(again, dir.Path() + "/");
  EXPECT_EQ(again.List(), servers.List());
}

}  // namespace
}  // namespace zr::policy
