/*
 * Tests FakeTrafficControl, which keeps per-ifindex shaped lines, each with a shape and its
 * service rules, in the lines map. It logs every call in calls, refused ones included. It refuses
 * an ifindex in missing, a zero rate, a rule at level 0, and any call while failure is set.
 */
#include "platform/tc/fake_traffic_control.h"

#include <gtest/gtest.h>

namespace zr {
namespace {

// Each level is set to {rate / 4, rate}; for example, 8000 gives {2000, 8000}.
TcLineShape Shape(uint32_t ifindex, uint32_t rate) {
  TcLineShape s;
  s.ifindex = ifindex;
  s.rateKbit = rate;
  for (TcLevel& l : s.levels) l = {rate / 4, rate};
  return s;
}

TEST(FakeTrafficControl, HoldsWhatTheKernelWouldHold) {
  FakeTrafficControl tc;
  TcServiceRule rule;
  rule.level = 1;
  // Two identical level-1 rules, which the log records as "rules <ifindex> <count>", here "rules 3
  // 2".
  std::vector<TcServiceRule> rules{rule, rule};

  // Rules need a shaped line, as in the kernel.
  Status early = tc.SetServiceRules(3, rules);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, ENOENT);

  ASSERT_TRUE(tc.ShapeLine(Shape(3, 8000)));
  ASSERT_TRUE(tc.ShapeLine(Shape(4, 2000)));
  ASSERT_TRUE(tc.SetServiceRules(3, rules));
  EXPECT_EQ(tc.lines.at(3).rules, rules);
  // Shaping again drops the line's rules.
  ASSERT_TRUE(tc.ShapeLine(Shape(3, 6000)));
  EXPECT_TRUE(tc.lines.at(3).rules.empty());
  EXPECT_EQ(tc.lines.at(3).shape.rateKbit, 6000u);

  ASSERT_TRUE(tc.ClearLine(4));
  EXPECT_EQ(tc.lines.count(4), 0u);
  ASSERT_TRUE(tc.ClearLine(9));  // nothing there is no failure
  ASSERT_TRUE(tc.ShapeLine(Shape(5, 2000)));
  const uint32_t keep[] = {3, 7};
  ASSERT_TRUE(tc.ClearAllBut(keep));
  EXPECT_EQ(tc.lines.size(), 1u);
  EXPECT_EQ(tc.lines.count(3), 1u);
  ASSERT_TRUE(tc.ClearAll());
  EXPECT_TRUE(tc.lines.empty());
  // The refused first SetServiceRules still heads the log, and so does the ClearLine of 9 that had
  // nothing to clear.
  EXPECT_EQ(tc.calls, (std::vector<std::string>{"rules 3 2", "shape 3 8000", "shape 4 2000", "rules 3 2",
                                                "shape 3 6000", "clear 4", "clear 9", "shape 5 2000",
                                                "clear all but 3 7", "clear all"}));
}

TEST(FakeTrafficControl, RefusesLikeTheKernelLayer) {
  FakeTrafficControl tc;
  Status zero = tc.ShapeLine(Shape(3, 0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().code, EINVAL);

  // An ifindex in missing makes ShapeLine fail with ENODEV.
  tc.missing.insert(5);
  Status gone = tc.ShapeLine(Shape(5, 8000));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ENODEV);

  ASSERT_TRUE(tc.ShapeLine(Shape(3, 8000)));
  TcServiceRule bad;
  bad.level = 0;
  Status s = tc.SetServiceRules(3, std::vector<TcServiceRule>{bad});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, EINVAL);

  tc.failure = MakeError(EPERM, "no CAP_NET_ADMIN");
  Status refused = tc.ClearAll();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EPERM);
  EXPECT_EQ(tc.lines.size(), 1u);  // a refused call changes nothing
}

}  // namespace
}  // namespace zr
