/*
 * Sleeps on a condition variable that nobody notifies, so a stop request or the deadline ends the
 * wait.
 */
#include "base/clock.h"

#include <condition_variable>
#include <mutex>

namespace vt::base {

bool Clock::SleepUntil(MonoTime deadline, std::stop_token stop) const {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_until(lock, stop, deadline, [] { return false; });
  // A stop that coincides with the deadline still gives false.
  return !stop.stop_requested();
}

const Clock& RealClock::Get() {
  static const RealClock clock;
  return clock;
}

}  // namespace vt::base
