/*
 * Tests narrowing the local port range so that it ends at 49999, just below port 50000, which the
 * cases mark as the engine's. NarrowedPortRange only computes the new bounds. NarrowLocalPortRange
 * reads ip_local_port_range under a given root and rewrites it when a change is needed. The second
 * test builds that sysctl tree in a temporary directory.
 */
#include "platform/sysctl/PortRange.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/platform/registry/temp_dir.h"

namespace zr {
namespace {

TEST(PortRange, EndsBelowTheTranslatedPorts) {
  struct Case {
    uint32_t low, high, newLow, newHigh;
    bool changed;
  };
  // A high end above 49999 is cut to 49999 and the low end is kept. A low end at or above 49999
  // moves the whole range to 49999 − 1024 = 48975 .. 49999, so {49999, 60000} moves while {49000,
  // 60999} keeps 49000.
  const Case cases[] = {
      {32768, 60999, 32768, 49999, true},   // Debian's default
      {32768, 49999, 32768, 49999, false},  // already narrowed
      {1024, 40000, 1024, 40000, false},
      {32768, 50000, 32768, 49999, true},   // 50000 itself is the engine's
      {50000, 65535, 48975, 49999, true},   // wholly inside: moved below, 1024 wide
      {49999, 60000, 48975, 49999, true},
      {49000, 60999, 49000, 49999, true},
  };
  for (const Case& c : cases) {
    PortRangeChange r = NarrowedPortRange(c.low, c.high);
    EXPECT_EQ(r.newLow, c.newLow) << c.low << " " << c.high;
    EXPECT_EQ(r.newHigh, c.newHigh) << c.low << " " << c.high;
    EXPECT_EQ(r.changed, c.changed) << c.low << " " << c.high;
    EXPECT_LT(r.newLow, r.newHigh);
  }
}

TEST(PortRange, RewritesTheSysctlOnlyWhenNeeded) {
  testing::TempDir root;
  std::filesystem::create_directories(root / "net/ipv4");
  const std::string file = root / "net/ipv4/ip_local_port_range";
  // The file is written with a tab, as the kernel writes it; the rewrite uses one space.
  testing::WriteBytes(file, "32768\t60999\n");
  Result<PortRangeChange> r = NarrowLocalPortRange(root.Path());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->oldHigh, 60999u);
  EXPECT_EQ(testing::ReadBytes(file), "32768 49999\n");

  testing::WriteBytes(file, "1024\t4999\n");
  r = NarrowLocalPortRange(root.Path());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->changed);
  // Because the range needs no change, the file keeps its tab byte for byte: nothing was written.
  EXPECT_EQ(testing::ReadBytes(file), "1024\t4999\n");

  testing::WriteBytes(file, "garbage\n");
  EXPECT_EQ(NarrowLocalPortRange(root.Path()).error().code, EINVAL);
  // A missing root gives ENOENT; unparsable contents give EINVAL.
  EXPECT_EQ(NarrowLocalPortRange(root / "missing").error().code, ENOENT);
}

}  // namespace
}  // namespace zr
