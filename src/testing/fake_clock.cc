/*
 * Keeps wall and monotonic time under one mutex and signals both ways on one condition variable:
 * SleepUntil wakes a test in AwaitSleeps, and Advance wakes the sleepers.
 */
#include "testing/fake_clock.h"

namespace vt::testing {

FakeClock::FakeClock(base::Time start) : now_(start), mono_(std::chrono::hours(1000)) {}

base::Time FakeClock::Now() const {
  base::MutexLock lock(mu_);
  return now_;
}

base::Clock::MonoTime FakeClock::Monotonic() const {
  base::MutexLock lock(mu_);
  return mono_;
}

bool FakeClock::SleepUntil(MonoTime deadline, std::stop_token stop) const {
  base::MutexLock lock(mu_);
  ++sleeps_;
  last_deadline_ = deadline;
  cv_.notify_all();
  // The result is the predicate's value: a stop before the deadline gives false, and a deadline
  // already reached gives true with no wait.
  return cv_.wait(lock.native(), stop, [&]() VT_REQUIRES(mu_) { return mono_ >= deadline; });
}

void FakeClock::Advance(base::Duration d) {
  base::MutexLock lock(mu_);
  now_ = now_ + d;
  mono_ += d;
  cv_.notify_all();
}

bool FakeClock::AwaitSleeps(uint64_t n) const {
  base::MutexLock lock(mu_);
  return cv_.wait_for(lock.native(), std::chrono::seconds(30),
                      [&]() VT_REQUIRES(mu_) { return sleeps_ >= n; });
}

base::Clock::MonoTime FakeClock::LastSleepDeadline() const {
  base::MutexLock lock(mu_);
  return last_deadline_;
}

void FakeClock::Set(base::Time t) {
  base::MutexLock lock(mu_);
  now_ = t;
}

}  // namespace vt::testing
