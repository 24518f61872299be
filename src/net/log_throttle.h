// LogThrottle lets at most one line of a kind through per interval and counts the lines it held
// back, so a flood of one failure (handshake errors from a scanner, refused connections) costs a
// line a second instead of a line each. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/mutex.h"

namespace vt::net {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  // Whether a line may be written at `now`. When it may, *suppressed is set to the number of
  // lines held back since the last one that was let through.
  bool Allow(Clock::time_point now, uint64_t* suppressed);

 private:
  const Clock::duration interval_;
  base::Mutex mu_;
  bool any_ VT_GUARDED_BY(mu_) = false;  // A line was let through before.
  Clock::time_point last_ VT_GUARDED_BY(mu_){};
  uint64_t held_ VT_GUARDED_BY(mu_) = 0;
};

}  // namespace vt::net
