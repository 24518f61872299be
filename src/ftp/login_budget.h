// The failure budget of FTP account names: each name may fail a given number of logins within a
// sliding window, counted across every address and connection; once the budget is spent, logins
// for that name (the right password too) are refused until the oldest failure leaves the window.
// A password check under way holds a share of the budget until it ends, so parallel guesses
// cannot pass it: a check that finds every share held waits (a bounded time) for one to come
// back, so parallel right logins still pass. The panel's own login lockout never hears of these
// failures. Thread-safe; the clock must outlive the budget.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/time.h"

namespace vt::ftp {

class LoginBudget {
 public:
  LoginBudget(int max_failures, base::Duration window, const base::Clock& clock);

  // Takes one share of `name`'s budget for a password check. False at once when failures
  // within the window use it all; while checks under way hold the rest, waits up to `wait`
  // for one of them to end, then false (nothing taken).
  bool Begin(std::string_view name, std::chrono::milliseconds wait = std::chrono::seconds(30));
  // Gives back the share that Begin took; a failed check stays counted for the window.
  void End(std::string_view name, bool failed);

  size_t NameCount() const;

 private:
  struct Entry {
    std::deque<base::Clock::MonoTime> failures;  // oldest first
    int pending = 0;
  };
  void Prune(Entry& e, base::Clock::MonoTime now) const;
  // Drops every name without failures in the window or checks under way.
  void DropStale(base::Clock::MonoTime now) VT_REQUIRES(mu_);

  const int max_failures_;
  const base::Duration window_;
  const base::Clock& clock_;

  mutable base::Mutex mu_;
  std::map<std::string, Entry, std::less<>> names_ VT_GUARDED_BY(mu_);
  size_t sweep_above_ VT_GUARDED_BY(mu_);  // the name count that starts the next sweep
  std::condition_variable ended_;          // a check ended
};

}  // namespace vt::ftp
