#include "auth/check_bound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace vt::auth {
namespace {

CheckLimits Small() {
  return {.open = 1, .reserve = 1, .known_wait = std::chrono::milliseconds(50)};
}

TEST(CheckBoundTest, UnknownChecksNeverWaitAndKnownOnesUseTheReserve) {
  CheckBound bound(Small());
  CheckBound::Slot first = bound.Take(false, "192.0.2.1");
  ASSERT_TRUE(first);
  // The open slot is taken: an unknown name from a new address is refused at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(bound.Take(false, "192.0.2.2"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_FALSE(CheckBound::Busy(CheckBound::Slot()).has_value());
  // An existing name takes the reserved slot; with that gone too, it waits and is refused.
  CheckBound::Slot known = bound.Take(true, "192.0.2.3");
  ASSERT_TRUE(known);
  EXPECT_EQ(bound.in_flight(), 2u);
  EXPECT_FALSE(bound.Take(true, "192.0.2.4"));
  EXPECT_EQ(bound.refused(), 2u);
}

TEST(CheckBoundTest, AddressesThatSignedInCountAsKnown) {
  CheckBound bound(Small());
  CheckBound::Slot first = bound.Take(false, "192.0.2.1");
  EXPECT_FALSE(bound.Take(false, "192.0.2.9"));
  bound.SignedIn("192.0.2.9");
  EXPECT_TRUE(bound.SignedInBefore("192.0.2.9"));
  EXPECT_TRUE(bound.Take(false, "192.0.2.9"));
}

TEST(CheckBoundTest, AKnownCheckWaitsForASlotGivenBack) {
  CheckBound bound({.open = 1, .reserve = 0, .known_wait = std::chrono::seconds(10)});
  auto held = std::make_unique<CheckBound::Slot>(bound.Take(false, "192.0.2.1"));
  // Given back before or during the wait: either way the known check gets it.
  std::jthread release([&] { held.reset(); });
  EXPECT_TRUE(bound.Take(true, "192.0.2.2"));
  EXPECT_EQ(bound.in_flight(), 0u);
}

}  // namespace
}  // namespace vt::auth
