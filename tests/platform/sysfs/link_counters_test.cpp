#include "platform/sysfs/LinkCounters.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/platform/registry/temp_dir.h"

namespace zr {
namespace {

TEST(LinkCounters, ReadsTheInterfaceStatistics) {
  testing::TempDir root;
  std::filesystem::create_directories(root / "wan1/statistics");
  testing::WriteBytes(root / "wan1/statistics/rx_bytes", "18446744073709551000\n");
  testing::WriteBytes(root / "wan1/statistics/tx_bytes", "4096\n");
  std::unique_ptr<LinkCounters> counters = MakeSysfsLinkCounters(root.Path());

  Result<LinkByteCounts> c = counters->Read("wan1");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->rxBytes, 18446744073709551000ull);  // 64-bit totals, no wrap at 2^32
  EXPECT_EQ(c->txBytes, 4096u);

  EXPECT_EQ(counters->Read("wan2").error().code, ENOENT);
  // A name is never allowed to walk out of the directory.
  for (const char* bad : {"..", "../wan1", "wan1/../wan1", "", "a b"})
    EXPECT_EQ(counters->Read(bad).error().code, EINVAL) << bad;
}

TEST(LinkCounters, ReadsThisMachinesLoopback) {
  Result<LinkByteCounts> c = MakeSysfsLinkCounters()->Read("lo");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->rxBytes, c->txBytes);  // loopback receives what it sends
}

}  // namespace
}  // namespace zr
