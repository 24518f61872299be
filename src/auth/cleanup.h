// CleanupLoop: the background task that purges expired sessions and prunes stale lockout
// entries, once at Start and then every period (an hour in the server). It runs on its own
// thread (a base::PeriodicTask timed by `clock`) and ends promptly at Stop. The Service, the
// lockout and the clock must outlive the loop; the destructor stops it. Start and Stop may be
// called from any thread.
#pragma once

#include <chrono>

#include "base/clock.h"
#include "base/periodic.h"
#include "base/time.h"

namespace vt::auth {

class AccountLockout;
class Service;

class CleanupLoop {
 public:
  // `lockout` may be null (sessions only).
  CleanupLoop(Service& service, AccountLockout* lockout,
              base::Duration period = std::chrono::hours(1),
              const base::Clock& clock = base::RealClock::Get());
  ~CleanupLoop();
  CleanupLoop(const CleanupLoop&) = delete;
  CleanupLoop& operator=(const CleanupLoop&) = delete;

  // Runs the first pass on the calling thread, then starts the task (unless it runs), which
  // passes once per period. Running the first pass here makes start-up deterministic: whatever
  // expired before the node started is gone before it serves. A pass of the task that fails with
  // an exception ends the task with a log line; the next Start begins a new one.
  void Start();
  // Stops the task and waits for it; harmless when none runs.
  void Stop() { task_.Stop(); }
  // One pass, as the task runs it.
  void RunOnce();

 private:
  Service& service_;
  AccountLockout* const lockout_;
  base::PeriodicTask task_;
};

}  // namespace vt::auth
