#include "base/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"

namespace vt::base {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class RateLimiterTest : public ::testing::Test {
 protected:
  testing::FakeClock clock_;
};

TEST_F(RateLimiterTest, AllowsUpToMaxInsideTheWindow) {
  RateLimiter limiter(5, seconds(60), clock_);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.Allow("10.0.0.1")) << i;
  EXPECT_FALSE(limiter.Allow("10.0.0.1"));
  EXPECT_TRUE(limiter.Allow("10.0.0.2"));  // Keys are independent.
}

TEST_F(RateLimiterTest, EventExactlyOneWindowOldNoLongerCounts) {
  RateLimiter limiter(5, seconds(60), clock_);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.Allow("k"));
  // Refusals in between are not recorded, so they do not delay the release.
  clock_.Advance(seconds(30));
  EXPECT_FALSE(limiter.Allow("k"));
  clock_.Advance(seconds(29));
  EXPECT_FALSE(limiter.Allow("k"));
  clock_.Advance(seconds(1));
  EXPECT_TRUE(limiter.Allow("k"));
  EXPECT_EQ(limiter.EventCount("k"), 1u);
}

TEST_F(RateLimiterTest, RetryAfterIsWhenTheOldestCountedEventLeavesTheWindow) {
  RateLimiter limiter(2, seconds(10), clock_);
  EXPECT_EQ(limiter.RetryAfter("k"), Duration::zero());  // a key never seen
  ASSERT_TRUE(limiter.Allow("k"));                       // t=0
  EXPECT_EQ(limiter.RetryAfter("k"), Duration::zero());  // room for one more
  clock_.Advance(seconds(4));
  ASSERT_TRUE(limiter.Allow("k"));  // t=4
  clock_.Advance(seconds(3));       // t=7: full until t=10
  EXPECT_FALSE(limiter.Allow("k"));
  EXPECT_EQ(limiter.RetryAfter("k"), seconds(3));
  clock_.Advance(seconds(3));  // t=10: the first left; room again
  EXPECT_EQ(limiter.RetryAfter("k"), Duration::zero());
  EXPECT_TRUE(limiter.Allow("k"));                 // t=10
  EXPECT_EQ(limiter.RetryAfter("k"), seconds(4));  // until the one of t=4 leaves
}

TEST_F(RateLimiterTest, WindowSlides) {
  RateLimiter limiter(2, seconds(10), clock_);
  ASSERT_TRUE(limiter.Allow("k"));  // t=0
  clock_.Advance(seconds(6));
  ASSERT_TRUE(limiter.Allow("k"));  // t=6
  EXPECT_FALSE(limiter.Allow("k"));
  clock_.Advance(seconds(4));  // t=10: the first event leaves.
  EXPECT_TRUE(limiter.Allow("k"));
  EXPECT_FALSE(limiter.Allow("k"));
}

TEST_F(RateLimiterTest, ZeroMaxRefusesEverything) {
  RateLimiter limiter(0, seconds(60), clock_);
  EXPECT_FALSE(limiter.Allow("k"));
  EXPECT_FALSE(limiter.AllowN("k", 1));
}

TEST_F(RateLimiterTest, AllowNIsAllOrNothing) {
  RateLimiter limiter(5, seconds(60), clock_);
  EXPECT_FALSE(limiter.AllowN("a", 6));
  EXPECT_EQ(limiter.EventCount("a"), 0u);
  EXPECT_TRUE(limiter.AllowN("a", 5));
  EXPECT_FALSE(limiter.Allow("a"));

  EXPECT_TRUE(limiter.AllowN("b", 3));
  EXPECT_FALSE(limiter.AllowN("b", 3));
  EXPECT_TRUE(limiter.AllowN("b", 2));
  EXPECT_EQ(limiter.EventCount("b"), 5u);
}

TEST_F(RateLimiterTest, ConcurrentCallersGetExactlyMaxPerKey) {
  constexpr int kMax = 60;
  RateLimiter limiter(kMax, seconds(60), clock_);
  std::atomic<int> allowed_a{0}, allowed_b{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          if (limiter.Allow(t % 2 ? "a" : "b")) ++(t % 2 ? allowed_a : allowed_b);
        }
      });
    }
  }
  EXPECT_EQ(allowed_a.load(), kMax);
  EXPECT_EQ(allowed_b.load(), kMax);
}

TEST_F(RateLimiterTest, CleanupDropsOnlyStaleKeys) {
  RateLimiter limiter(5, seconds(60), clock_);
  ASSERT_TRUE(limiter.Allow("old"));
  ASSERT_TRUE(limiter.Allow("mixed"));
  clock_.Advance(seconds(50));
  ASSERT_TRUE(limiter.Allow("mixed"));
  clock_.Advance(seconds(20));  // "old" and the first "mixed" event are outside the window.
  limiter.Cleanup();
  EXPECT_EQ(limiter.KeyCount(), 1u);
  EXPECT_EQ(limiter.EventCount("old"), 0u);
  // A key with a recent event keeps its whole list until its next Allow.
  EXPECT_EQ(limiter.EventCount("mixed"), 2u);
  ASSERT_TRUE(limiter.Allow("mixed"));
  EXPECT_EQ(limiter.EventCount("mixed"), 2u);

  // A refused call on a fresh key leaves an empty list, which clean-up removes.
  RateLimiter closed(0, seconds(60), clock_);
  EXPECT_FALSE(closed.Allow("k"));
  EXPECT_EQ(closed.KeyCount(), 1u);
  closed.Cleanup();
  EXPECT_EQ(closed.KeyCount(), 0u);
}

TEST_F(RateLimiterTest, CleanupPeriodIsTwiceTheWindowAtLeastAMinute) {
  EXPECT_EQ(RateLimiter(5, seconds(60), clock_).CleanupPeriod(), minutes(2));
  EXPECT_EQ(RateLimiter(5, seconds(10), clock_).CleanupPeriod(), minutes(1));
  EXPECT_EQ(RateLimiter(5, minutes(5), clock_).CleanupPeriod(), minutes(10));
}

TEST_F(RateLimiterTest, CleanupTaskStartsOnceAndStopsCleanly) {
  RateLimiter limiter(5, seconds(60), clock_);
  EXPECT_FALSE(limiter.CleanupRunning());
  limiter.Stop();  // Harmless without a task.
  limiter.StartCleanup();
  limiter.StartCleanup();
  EXPECT_TRUE(limiter.CleanupRunning());
  limiter.Stop();  // Wakes the sleeping task at once and joins it.
  EXPECT_FALSE(limiter.CleanupRunning());
  limiter.Stop();
  limiter.StartCleanup();
  EXPECT_TRUE(limiter.CleanupRunning());
  // The destructor stops the fresh task.
}

TEST_F(RateLimiterTest, CleanupTaskRunsOncePerPeriodFirstAfterOne) {
  RateLimiter limiter(5, seconds(60), clock_);
  ASSERT_TRUE(limiter.Allow("a"));
  const auto started = clock_.Monotonic();
  limiter.StartCleanup();
  ASSERT_TRUE(clock_.AwaitSleeps(1));
  EXPECT_EQ(clock_.LastSleepDeadline(), started + minutes(2));
  clock_.Advance(minutes(2) - seconds(1));
  ASSERT_TRUE(limiter.Allow("b"));  // Inside the window when the pass runs.
  clock_.Advance(seconds(1));
  ASSERT_TRUE(clock_.AwaitSleeps(2));
  EXPECT_EQ(limiter.KeyCount(), 1u);  // "a" left its window; "b" did not.
  EXPECT_EQ(clock_.LastSleepDeadline(), started + minutes(4));
  limiter.Stop();
}

}  // namespace
}  // namespace vt::base
