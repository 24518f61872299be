#include "base/invariant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/invariant.h"

namespace vt::base {
namespace {

int Checked(int n) {
  VT_INVARIANT(n >= 0, "test count below zero");
  return n;
}

TEST(InvariantTest, AHeldInvariantCostsNothingAndCountsNothing) {
  const uint64_t before = testing::BrokenInvariantCount("test count below zero");
  EXPECT_EQ(Checked(3), 3);
  EXPECT_EQ(testing::BrokenInvariantCount("test count below zero"), before);
}

// Test and debug builds stop at a broken invariant, naming it and where it broke; an optimised
// build goes on and counts it.
TEST(InvariantDeathTest, ABrokenInvariantStopsOrIsCounted) {
  if (BrokenInvariantStops()) {
    EXPECT_DEATH(Checked(-1), "broken invariant: test count below zero \\(.*invariant_test.cc:");
  } else {
    const uint64_t before = testing::BrokenInvariantCount("test count below zero");
    EXPECT_EQ(Checked(-1), -1);
    EXPECT_EQ(testing::BrokenInvariantCount("test count below zero"), before + 1);
  }
  EXPECT_BROKEN_INVARIANT(Checked(-2), "test count below zero");
}

}  // namespace
}  // namespace vt::base
