// FakeClock: a Clock whose wall and monotonic times move only when a test calls Advance or Set.
// Thread-safe, so code under test may read it from its own threads.
#pragma once

#include <mutex>

#include "base/clock.h"

namespace vt::testing {

class FakeClock final : public base::Clock {
 public:
  explicit FakeClock(base::Time start = base::Time::FromUnix(1'800'000'000));
  base::Time Now() const override;
  MonoTime Monotonic() const override;
  void Advance(base::Duration d);
  void Set(base::Time t);  // Moves wall time only.

 private:
  mutable std::mutex mu_;
  base::Time now_;   // Guarded by mu_.
  MonoTime mono_;    // Guarded by mu_.
};

}  // namespace vt::testing
