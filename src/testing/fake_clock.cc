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

void FakeClock::Advance(base::Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = now_ + d;
  mono_ += d;
}

void FakeClock::Set(base::Time t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
}

}  // namespace vt::testing
