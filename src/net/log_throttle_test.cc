/*
 * Drives one throttle through a table of made-up times, so nothing sleeps or depends on the real
 * clock.
 */
#include "net/log_throttle.h"

#include <gtest/gtest.h>

namespace vt::net {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottleTest, OneLineAnIntervalWithTheCountHeldBack) {
  LogThrottle throttle(1s);
  const auto t0 = LogThrottle::Clock::time_point(100s);
  struct Step {
    LogThrottle::Clock::duration at;
    bool allowed;
    uint64_t suppressed;  // when allowed
  } steps[] = {
      {0ms, true, 0},     {1ms, false, 0},   {999ms, false, 0},  {1000ms, true, 2},
      {1500ms, false, 0}, {5000ms, true, 1}, {5001ms, false, 0}, {6001ms, true, 1},
  };
  // Steps build on each other: 1ms and 999ms are held, so 1000ms, exactly one interval on, reports
  // 2.
  for (const auto& s : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count());
    // No step expects 99, so a count left unset fails.
    uint64_t suppressed = 99;
    EXPECT_EQ(throttle.Allow(t0 + s.at, &suppressed), s.allowed);
    if (s.allowed) {
      EXPECT_EQ(suppressed, s.suppressed);
    }
  }
}

}  // namespace
}  // namespace vt::net
