#include "testing/fake_clock.h"

namespace vt::testing {

FakeClock::FakeClock(base::Time start) : now_(start), mono_(std::chrono::hours(1000)) {}

base::Time FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

base::Clock::MonoTime FakeClock::Monotonic() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_;
}

bool FakeClock::SleepUntil(MonoTime deadline, std::stop_token stop) const {
  std::unique_lock lock(mu_);
  ++sleeps_;
  last_deadline_ = deadline;
  cv_.notify_all();
  return cv_.wait(lock, stop, [&] { return mono_ >= deadline; });
}

void FakeClock::Advance(base::Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = now_ + d;
  mono_ += d;
  cv_.notify_all();
}

bool FakeClock::AwaitSleeps(uint64_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return sleeps_ >= n; });
}

base::Clock::MonoTime FakeClock::LastSleepDeadline() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_deadline_;
}

void FakeClock::Set(base::Time t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
}

}  // namespace vt::testing
