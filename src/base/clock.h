// Clock is the seam between code that depends on time and the real clocks: wall time for
// records and monotonic time for intervals. Production code takes a Clock&; tests pass a
// testing::FakeClock. Implementations are thread-safe.
#pragma once

#include <chrono>

#include "base/time.h"

namespace vt::base {

class Clock {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  virtual MonoTime Monotonic() const = 0;
};

class RealClock final : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  // A process-wide instance for components built without an explicit clock.
  static const Clock& Get();
};

}  // namespace vt::base
