// RateLimiter: a sliding-window log limiter keyed by a text (a client address, or one shared
// key for a server-wide limit). For each key it keeps the monotonic times of the events it
// allowed within the last window and allows a new one only while fewer than the maximum are
// inside it. Thread-safe; the test and the recording are one atomic step. The optional
// clean-up task (a base::PeriodicTask) drops keys whose events have all left the window. The clock
// must outlive the limiter.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/periodic.h"
#include "base/time.h"

namespace vt::base {

class RateLimiter {
 public:
  RateLimiter(int max, base::Duration window, const base::Clock& clock = base::RealClock::Get());
  ~RateLimiter();  // Stops the clean-up task.
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Allows and records one event for `key`, or refuses it and records nothing.
  bool Allow(std::string_view key);
  // Allows and records n events at once, or refuses all of them.
  bool AllowN(std::string_view key, int n);
  // How long until one more event for `key` would be allowed; zero when it would be now.
  base::Duration RetryAfter(std::string_view key) const;

  // Starts the clean-up task unless one runs; it runs Cleanup every CleanupPeriod().
  void StartCleanup();
  // Stops the clean-up task and waits for it; harmless when none runs.
  void Stop();
  // One clean-up pass: deletes every key with no event inside the window.
  void Cleanup();

  // Twice the window, but at least one minute.
  base::Duration CleanupPeriod() const;
  bool CleanupRunning() const;
  size_t KeyCount() const;
  size_t EventCount(std::string_view key) const;

 private:
  using MonoTime = base::Clock::MonoTime;
  // Drops the key's times at or before the cut-off; returns the key's list.
  std::deque<MonoTime>& Prune(std::string_view key, MonoTime now) VT_REQUIRES(mu_);

  const int max_;
  const base::Duration window_;
  const base::Clock& clock_;

  mutable base::Mutex mu_;
  std::map<std::string, std::deque<MonoTime>, std::less<>> entries_ VT_GUARDED_BY(mu_);

  base::PeriodicTask cleanup_;  // Runs Cleanup; stopped before the members above go.
};

}  // namespace vt::base
