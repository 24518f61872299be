// Clock is the seam between code that depends on time and the real clocks: wall time for
// records and monotonic time for intervals. Production code takes a Clock&; tests pass a
// testing::FakeClock. Implementations are thread-safe.
#pragma once

#include <chrono>
#include <stop_token>

#include "base/time.h"

namespace vt::base {

class Clock {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  virtual MonoTime Monotonic() const = 0;
  // Blocks until Monotonic() reaches `deadline` (true) or `stop` is requested (false, at once).
  // Every timed wait of a background task goes through here, so a fake clock can drive it.
  virtual bool SleepUntil(MonoTime deadline, std::stop_token stop) const;
};

class RealClock final : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  // A process-wide instance for components built without an explicit clock.
  static const Clock& Get();
};

}  // namespace vt::base
