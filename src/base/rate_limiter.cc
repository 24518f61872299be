/*
 * Decides from a list of event times per key, oldest first, whether another event fits in the
 * window. AllowN prunes, tests and appends under one hold of mu_, so concurrent callers cannot
 * overshoot the maximum. RetryAfter is const and skips expired times without removing them.
 * Pruning touches only the key being asked for, so Cleanup is what removes keys that are no longer
 * used.
 */
#include "base/rate_limiter.h"

#include <algorithm>

namespace vt::base {

// CleanupPeriod() reads window_ during construction, so window_ must stay declared before
// cleanup_.
RateLimiter::RateLimiter(int max, base::Duration window, const base::Clock& clock)
    : max_(max),
      window_(window),
      clock_(clock),
      cleanup_("[shared] rate limiter cleanup", clock, CleanupPeriod(),
               base::PeriodicTask::FirstRun::kAfterInterval,
               [this](std::stop_token) { Cleanup(); }) {}

RateLimiter::~RateLimiter() { Stop(); }

// Adds an empty list for an unknown key, even if the caller then refuses the event. The reference
// is for use only while mu_ is held.
std::deque<RateLimiter::MonoTime>& RateLimiter::Prune(std::string_view key, MonoTime now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) it = entries_.emplace(std::string(key), std::deque<MonoTime>()).first;
  const MonoTime cutoff = now - window_;
  auto& times = it->second;
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
  return times;
}

bool RateLimiter::Allow(std::string_view key) { return AllowN(key, 1); }

bool RateLimiter::AllowN(std::string_view key, int n) {
  base::MutexLock lock(mu_);
  const MonoTime now = clock_.Monotonic();
  auto& times = Prune(key, now);
  // A refused attempt is not recorded, so refusals never lengthen a block.
  if (n < 0 || static_cast<long long>(times.size()) + n > max_) return false;
  times.insert(times.end(), static_cast<size_t>(n), now);
  return true;
}

base::Duration RateLimiter::RetryAfter(std::string_view key) const {
  base::MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return base::Duration::zero();
  const MonoTime cutoff = clock_.Monotonic() - window_;
  const std::deque<MonoTime>& times = it->second;
  // The times inside the window, oldest first: one more is allowed once the oldest of the
  // last `max_` of them has left it.
  const auto inside = std::upper_bound(times.begin(), times.end(), cutoff);
  const long long count = times.end() - inside;
  if (count < max_ || max_ <= 0) return base::Duration::zero();
  // With a maximum of 2, a window of 10 s, times 0 and 4 and now 7, count is 2, so index 0 is
  // taken: it leaves at 10, and the answer is 3 s.
  const MonoTime leaves = *(inside + (count - max_)) + window_;
  return std::chrono::duration_cast<base::Duration>(leaves - clock_.Monotonic());
}

void RateLimiter::Cleanup() {
  base::MutexLock lock(mu_);
  const MonoTime cutoff = clock_.Monotonic() - window_;
  // Times are kept oldest first, so a key is stale when its newest time is.
  std::erase_if(entries_,
                [&](const auto& kv) { return kv.second.empty() || kv.second.back() <= cutoff; });
}

base::Duration RateLimiter::CleanupPeriod() const {
  return std::max<base::Duration>(2 * window_, std::chrono::minutes(1));
}

void RateLimiter::StartCleanup() { cleanup_.Start(); }

void RateLimiter::Stop() { cleanup_.Stop(); }

bool RateLimiter::CleanupRunning() const { return cleanup_.running(); }

size_t RateLimiter::KeyCount() const {
  base::MutexLock lock(mu_);
  return entries_.size();
}

// Counts the stored times, including expired ones that no Prune has dropped yet.
size_t RateLimiter::EventCount(std::string_view key) const {
  base::MutexLock lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.size();
}

}  // namespace vt::base
