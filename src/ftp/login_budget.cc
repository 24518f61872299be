#include "ftp/login_budget.h"

#include <algorithm>
#include <iterator>

namespace vt::ftp {
namespace {

// Past this many names, a check also drops those whose failures have all aged out, so names
// guessed once and never again do not pile up; the next sweep waits until the names that are
// left have doubled, so a sweep's cost is spread over as many checks as it looked at.
constexpr size_t kSweepAbove = 4096;

}  // namespace

LoginBudget::LoginBudget(int max_failures, base::Duration window, const base::Clock& clock)
    : max_failures_(max_failures), window_(window), clock_(clock), sweep_above_(kSweepAbove) {}

void LoginBudget::Prune(Entry& e, base::Clock::MonoTime now) const {
  while (!e.failures.empty() && e.failures.front() <= now - window_) e.failures.pop_front();
}

void LoginBudget::DropStale(base::Clock::MonoTime now) {
  for (auto it = names_.begin(); it != names_.end();) {
    Prune(it->second, now);
    it = it->second.failures.empty() && it->second.pending == 0 ? names_.erase(it) : std::next(it);
  }
  sweep_above_ = std::max(kSweepAbove, 2 * names_.size());
}

bool LoginBudget::Begin(std::string_view name, std::chrono::milliseconds wait) {
  base::MutexLock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto now = clock_.Monotonic();
    if (names_.size() > sweep_above_) DropStale(now);
    auto it = names_.find(name);
    if (it == names_.end()) it = names_.emplace(std::string(name), Entry{}).first;
    Entry& e = it->second;
    Prune(e, now);
    const int failures = static_cast<int>(e.failures.size());
    if (failures >= max_failures_) return false;
    if (failures + e.pending < max_failures_) {
      ++e.pending;
      return true;
    }
    // The entry may go while the lock is given up: it is looked up again.
    if (ended_.wait_until(lock.native(), until) == std::cv_status::timeout) return false;
  }
}

void LoginBudget::End(std::string_view name, bool failed) {
  base::MutexLock lock(mu_);
  auto it = names_.find(name);
  if (it == names_.end()) return;
  Entry& e = it->second;
  if (e.pending > 0) --e.pending;
  const auto now = clock_.Monotonic();
  if (failed) e.failures.push_back(now);
  Prune(e, now);
  if (e.failures.empty() && e.pending == 0) names_.erase(it);
  ended_.notify_all();
}

size_t LoginBudget::NameCount() const {
  base::MutexLock lock(mu_);
  return names_.size();
}

}  // namespace vt::ftp
