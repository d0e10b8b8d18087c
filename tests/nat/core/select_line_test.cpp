/*
 * Tests which WAN line the driver link picks for a new session of a given kind under each
 * bandwidth-assignment policy. Each table case builds a FakeDriverLink with selectByPolicy set and
 * fills in per-line enabled flags, bandwidth figures, adapter bindings and measured rates. It then
 * hands the driver a FakeOccupancy and compares SelectLine's answer, where -1 means that no line
 * was chosen. A second test leaves the occupancy unset.
 */
#include <gtest/gtest.h>

#include "nat/core/fake_driver_link.h"

namespace zr::nat {
namespace {

// Session counts and free room per (kind, line), as the session tables
// would report them.
class FakeOccupancy final : public SessionOccupancy {
 public:
  // A kind indexes row kind - 1, so kinds start at 1; the arrays value-initialise to zero counts
  // and no full ranges, so an untouched instance reports every line as empty with room.
  int32_t LineSessionCount(int kind, int line) const override { return counts[kind - 1][line]; }
  bool LineHasFreeSession(int kind, int line) const override { return !full[kind - 1][line]; }
  std::array<std::array<int32_t, 4>, 3> counts{};
  std::array<std::array<bool, 4>, 3> full{};
};

struct Lines {
  std::array<uint32_t, 4> enabled{1, 1, 0, 0};
  std::array<bool, 4> bound{true, true, false, false};
  std::array<uint32_t, 4> download{}, vpn{};
  std::array<uint32_t, 4> rateA{}, rateB{};  // bytes per second
};

TEST(SelectLineTest, Policies) {
  struct Case {
    const char* what;
    uint32_t policy;
    Lines lines;
    FakeOccupancy occupancy;
    int kind;
    int expected;
  };
  // Builds the default Lines and applies only what the lambda changes, so each case states just
  // its difference.
  auto lines = [](auto change) {
    Lines l;
    change(l);
    return l;
  };
  auto occupancy = [](auto change) {
    FakeOccupancy o;
    change(o);
    return o;
  };
  const Case cases[] = {
      {"download: equal idle lines, the higher wins", 0,
       lines([](Lines& l) { l.download = {2048, 2048, 0, 0}; }), {}, kLineTcp, 1},
      {"download: every line saturated, the first usable", 0,
       lines([](Lines& l) { l.download = {2048, 2048, 0, 0}; l.rateB = {1u << 20, 1u << 20, 0, 0}; }), {}, kLineTcp, 0},
      {"download: most headroom", 0,
       lines([](Lines& l) { l.download = {8192, 2048, 0, 0}; l.rateB = {100 << 10, 0, 0, 0}; }), {}, kLineTcp, 0},
      {"download: a busy line loses its headroom", 0,
       lines([](Lines& l) { l.download = {8192, 2048, 0, 0}; l.rateB = {900 << 10, 0, 0, 0}; }), {}, kLineUdp, 1},
      {"download: the first line unbound", 0,
       lines([](Lines& l) { l.download = {2048, 2048, 0, 0}; l.bound = {false, true, false, false}; }), {}, kLineTcp, 1},
      {"download: no usable line", 0, lines([](Lines& l) { l.bound = {}; }), {}, kLineTcp, -1},
      {"download: enabled lines without bandwidth, the first usable", 0, Lines{}, {}, kLineTcp, 0},
      {"download: a bound line that is not enabled is skipped", 0,
       lines([](Lines& l) { l.download = {1024, 1024, 4096, 0}; l.bound = {true, true, true, false}; }), {}, kLineTcp, 1},
      {"vpn: the VPN bandwidth and the outgoing rate", 1,
       lines([](Lines& l) { l.vpn = {1024, 4096, 0, 0}; l.download = {8192, 0, 0, 0}; l.rateA = {0, 400 << 10, 0, 0}; }),
       {}, kLineTcp, 0},
      {"fewest: equal counts, the higher wins", 2, Lines{}, {}, kLineTcp, 1},
      {"fewest: the line with fewer sessions of the kind", 2, Lines{},
       occupancy([](FakeOccupancy& o) { o.counts[0] = {3, 7, 0, 0}; o.counts[1] = {9, 1, 0, 0}; }), kLineTcp, 0},
      {"fewest: per kind", 2, Lines{},
       occupancy([](FakeOccupancy& o) { o.counts[0] = {3, 7, 0, 0}; o.counts[1] = {9, 1, 0, 0}; }), kLineUdp, 1},
      {"fewest: no usable line", 2, lines([](Lines& l) { l.bound = {}; }), {}, kLineIcmp, -1},
      {"in order: line 1's TCP range full, TCP goes to line 2", 3, Lines{},
       occupancy([](FakeOccupancy& o) { o.full[0] = {true, false, false, false}; }), kLineTcp, 1},
      {"in order: UDP still uses line 1", 3, Lines{},
       occupancy([](FakeOccupancy& o) { o.full[0] = {true, false, false, false}; }), kLineUdp, 0},
      {"in order: no line has room", 7, Lines{},
       occupancy([](FakeOccupancy& o) { o.full[2] = {true, true, true, true}; }), kLineIcmp, -1},
  };

  // A fresh driver for each case keeps settings and rates from leaking between cases; SCOPED_TRACE
  // names the failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDriverLink driver;
    driver.selectByPolicy = true;
    driver.Settings().bandwidthAssignType = c.policy;
    for (int i = 0; i < 4; ++i) {
      driver.Settings().lineEnabled[i] = c.lines.enabled[i];
      driver.Settings().downloadBandwidth[i] = c.lines.download[i];
      driver.Settings().vpnBandwidth[i] = c.lines.vpn[i];
      // Bound lines get a distinct adapter 10 + i, and unbound ones get kNoAdapter, which is what
      // the "no usable line" cases clear.
      driver.Bindings().lineAdapter[i] = c.lines.bound[i] ? 10 + i : kNoAdapter;
      driver.Rates().rateA[i] = c.lines.rateA[i];
      driver.Rates().rateB[i] = c.lines.rateB[i];
    }
    // The occupancy lives in the cases array, which outlives this driver.
    driver.SetOccupancy(&c.occupancy);
    EXPECT_EQ(driver.SelectLine(c.kind), c.expected);
  }
}

TEST(SelectLineTest, WithoutSessionTablesEveryLineLooksEmpty) {
  FakeDriverLink driver;
  driver.selectByPolicy = true;
  driver.Settings().lineEnabled = {1, 1, 1, 0};
  driver.Bindings().lineAdapter[0] = 3;
  driver.Bindings().lineAdapter[2] = 5;
  driver.Settings().bandwidthAssignType = 2;
  EXPECT_EQ(driver.SelectLine(kLineTcp), 2);
  driver.Settings().bandwidthAssignType = 3;
  EXPECT_EQ(driver.SelectLine(kLineTcp), 0);
}

}  // namespace
}  // namespace zr::nat
