#include "base/invariant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vt::base {
namespace {

int Checked(int n) {
  VT_INVARIANT(n >= 0, "test count below zero");
  return n;
}

TEST(InvariantTest, AHeldInvariantCostsNothingAndCountsNothing) {
  EXPECT_EQ(Checked(3), 3);
  for (const auto& [what, n] : BrokenInvariantCounts()) EXPECT_NE(what, "test count below zero");
}

// Test builds stop at a broken invariant, naming it and where it broke.
TEST(InvariantDeathTest, ABrokenInvariantStopsATestBuild) {
  ASSERT_TRUE(BrokenInvariantStops());
  EXPECT_DEATH(Checked(-1), "broken invariant: test count below zero \\(.*invariant_test.cc:");
}

}  // namespace
}  // namespace vt::base
