// CleanupLoop: the background task that purges expired sessions and prunes stale lockout
// entries, once at Start and then every period (an hour in the server). It runs on its own
// std::jthread and ends promptly at Stop. The Service and the lockout must outlive the loop; the
// destructor stops it. Start and Stop may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/time.h"

namespace vt::auth {

class AccountLockout;
class Service;

class CleanupLoop {
 public:
  // `lockout` may be null (sessions only).
  CleanupLoop(Service& service, AccountLockout* lockout,
              base::Duration period = std::chrono::hours(1));
  ~CleanupLoop();
  CleanupLoop(const CleanupLoop&) = delete;
  CleanupLoop& operator=(const CleanupLoop&) = delete;

  // Starts the task unless it runs; its first pass runs at once.
  void Start();
  // Stops the task and waits for it; harmless when none runs.
  void Stop();
  // One pass, as the task runs it.
  void RunOnce();

 private:
  void Run(std::stop_token stop);

  Service& service_;
  AccountLockout* const lockout_;
  const base::Duration period_;

  std::mutex mu_;                    // Serialises Start and Stop.
  std::jthread task_;                // Guarded by mu_.
  std::atomic<bool> ended_ = false;  // Set by the task as it returns.
};

}  // namespace vt::auth
