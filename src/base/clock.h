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
  // Every pause and deadline of the node's own (a task's period, a backoff, a retry, a probe
  // interval) goes through here, so a fake clock can drive it. Three kinds of timed wait do not,
  // and wait in real time:
  //  - a wait on a condition variable for another thread's event, whose bound only keeps a
  //    peer that never answers from holding the caller for ever (a supervised process's end and
  //    its log readers' drain, concurrent stops, a queued log line, the engine ping already in
  //    flight, a login attempt still being checked): the peers run in real time, the event is
  //    what tests wait for, and a fake clock cannot wake a condition variable it does not know;
  //  - a wait for a socket, or for another thread against a socket's deadline on the steady
  //    clock (net::Conn::Clock), where only real I/O ends the wait: net/'s Conn and Listener
  //    wait in poll(2) until their deadlines; ConnServer's workers wait in epoll_wait, its
  //    deadline monitor wakes every park_check_interval to compare parked connections'
  //    deadlines with the steady clock, and Shutdown waits for the connections' threads until
  //    the caller's deadline (and a second more for aborted ones before it logs); an FTP
  //    session waits, until its data connection's deadline, for the accept task to hand over
  //    the connection, looking every 200 ms whether the server is closing;
  //  - the pause points of test builds, which wait for a file that the outside test removes.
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
