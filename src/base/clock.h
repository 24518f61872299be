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
  // Exceptions, which wait for a socket or another thread against a socket's deadline on the
  // steady clock (net::Conn::Clock), where only real I/O ends the wait and no fake clock could:
  // - net/: Conn and Listener wait in poll(2) until their deadlines; ConnServer's workers wait
  //   in epoll_wait, its deadline monitor wakes every park_check_interval to compare parked
  //   connections' deadlines with the steady clock, and Shutdown waits for the connections'
  //   threads until the caller's deadline (and a second more for aborted ones before it logs).
  // - ftp/passive.cc: the session waits, until its data connection's deadline, for the accept
  //   task to hand over the connection, looking every 200 ms whether the server is closing.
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
