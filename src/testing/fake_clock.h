// FakeClock: a Clock whose wall and monotonic times move only when a test calls Advance or Set.
// Thread-safe, so code under test may read it from its own threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/clock.h"
#include "base/mutex.h"

namespace vt::testing {

class FakeClock final : public base::Clock {
 public:
  explicit FakeClock(base::Time start = base::Time::FromUnix(1'800'000'000));
  base::Time Now() const override;
  MonoTime Monotonic() const override;
  // Returns only once Advance has moved monotonic time to `deadline`, or at a stop request.
  bool SleepUntil(MonoTime deadline, std::stop_token stop) const override;
  void Advance(base::Duration d);  // Also wakes the sleepers whose deadline it reaches.
  void Set(base::Time t);          // Moves wall time only.

  // Waits (up to 30 s of real time) until SleepUntil has been entered `n` times in all, so a test
  // knows a task finished its pass and sleeps before it advances the clock. False on time-out.
  bool AwaitSleeps(uint64_t n) const;
  // The deadline of the latest SleepUntil call (the zero time point before any).
  MonoTime LastSleepDeadline() const;

 private:
  mutable base::Mutex mu_;
  mutable std::condition_variable_any cv_;  // Signals Advance and each new sleep.
  base::Time now_ VT_GUARDED_BY(mu_);
  MonoTime mono_ VT_GUARDED_BY(mu_);
  mutable uint64_t sleeps_ VT_GUARDED_BY(mu_) = 0;
  mutable MonoTime last_deadline_ VT_GUARDED_BY(mu_){};
};

}  // namespace vt::testing
