/*
 * The interval runs from the last allowed line; refused calls are counted but never extend it.
 */
#include "net/log_throttle.h"

namespace vt::net {

bool LogThrottle::Allow(Clock::time_point now, uint64_t* suppressed) {
  base::MutexLock lock(mu_);
  if (any_ && now - last_ < interval_) {
    ++held_;
    return false;
  }
  any_ = true;
  last_ = now;
  *suppressed = held_;
  held_ = 0;
  return true;
}

}  // namespace vt::net
