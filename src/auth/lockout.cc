#include "auth/lockout.h"

#include <chrono>
#include <utility>
#include <vector>

#include "base/dropped.h"
#include "store/lockouts.h"
#include "store/store.h"

namespace vt::auth {

AccountLockout::AccountLockout(store::Store* db, int max_failures, base::Duration lockout_duration,
                               const base::Clock& clock, base::Duration attempt_wait)
    : db_(db),
      max_failures_(max_failures),
      lockout_duration_(lockout_duration),
      clock_(clock),
      attempt_wait_(attempt_wait) {
  LoadFromDB();
}

void AccountLockout::LoadFromDB() {
  if (db_ == nullptr) return;
  const base::Time now = clock_.Now();
  // Rows with an empty lock end never qualify; the end is compared here as a point in time,
  // since the stored text may carry any zone offset. A failed query loads nothing more, and a
  // row that cannot be read is skipped.
  std::vector<store::LockoutRecord> rows = store::ListLockedAccounts(*db_);
  base::MutexLock lock(mu_);
  for (store::LockoutRecord& r : rows) {
    auto until = base::ParseRFC3339(r.locked_until);
    if (!until || !(*until > now)) continue;
    Entry& e = entries_[std::move(r.username)];
    e.failures = static_cast<int>(r.failure_count);
    e.last_failure = now;
    e.locked_until = *until;
  }
}

AccountLockout::EntryMap::iterator AccountLockout::ForgetEndedLock(EntryMap::iterator it) {
  // The name starts again from nothing; the places of attempts in flight stay taken.
  if (it->second.in_flight == 0) {
    entries_.erase(it);
    return entries_.end();
  }
  it->second.failures = 0;
  it->second.locked_until.reset();
  return it;
}

void AccountLockout::Touch(std::string_view name) {
  if (db_ != nullptr) touched_.emplace(name);
}

void AccountLockout::Persist() {
  if (db_ == nullptr) return;
  struct Write {
    std::string name;
    bool keep;  // Else the row is deleted.
    int failures;
    std::string until;
  };
  std::lock_guard db_lock(db_mu_);
  std::vector<Write> writes;
  {
    base::MutexLock lock(mu_);
    for (const std::string& name : touched_) {
      auto it = entries_.find(name);
      if (it == entries_.end() || (it->second.failures == 0 && !it->second.locked_until)) {
        writes.push_back({name, false, 0, ""});
        continue;
      }
      const Entry& e = it->second;
      // The lock end is written in UTC with whole seconds, the form every other stored time uses.
      writes.push_back(
          {name, true, e.failures, e.locked_until ? base::FormatRFC3339(*e.locked_until) : ""});
    }
    touched_.clear();
  }
  for (const Write& w : writes) {
    if (w.keep) {
      base::DropError("lockout row", store::SaveLockout(*db_, w.name, w.failures, w.until));
    } else {
      base::DropError("lockout row", store::DeleteLockout(*db_, w.name));
    }
  }
}

AccountLockout::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      name_(std::move(other.name_)),
      locked_for_(other.locked_for_) {}

AccountLockout::Attempt::~Attempt() {
  if (owner_ != nullptr) owner_->EndAttempt(name_);
}

bool AccountLockout::Attempt::Fail() {
  AccountLockout* owner = std::exchange(owner_, nullptr);
  if (owner == nullptr) return false;
  bool locked;
  {
    base::MutexLock lock(owner->mu_);
    locked = owner->RecordFailureLocked(name_, true);
  }
  owner->attempt_ended_.notify_all();
  owner->Persist();
  return locked;
}

void AccountLockout::Attempt::Succeed() {
  AccountLockout* owner = std::exchange(owner_, nullptr);
  if (owner == nullptr) return;
  {
    base::MutexLock lock(owner->mu_);
    owner->ResetLocked(name_, true);
  }
  owner->attempt_ended_.notify_all();
  owner->Persist();
}

AccountLockout::Attempt AccountLockout::BeginAttempt(std::string_view name) {
  base::MutexLock lock(mu_);
  const auto give_up = std::chrono::steady_clock::now() + attempt_wait_;
  for (;;) {
    auto it = entries_.find(name);
    if (it != entries_.end() && it->second.locked_until) {
      const base::Duration left = *it->second.locked_until - clock_.Now();
      if (left > base::Duration::zero()) return Attempt(nullptr, std::string(name), left);
      it = ForgetEndedLock(it);
    }
    if (it == entries_.end()) it = entries_.emplace(std::string(name), Entry{}).first;
    Entry& e = it->second;
    if (e.failures + e.in_flight < max_failures_) {
      e.in_flight++;
      return Attempt(this, std::string(name), base::Duration::zero());
    }
    // Every place left is held by an attempt still being checked. Those may well succeed, so
    // this one waits for one of them to end instead of being counted as a failure.
    if (e.in_flight == 0 ||
        attempt_ended_.wait_until(lock.native(), give_up) == std::cv_status::timeout) {
      return Attempt(nullptr, std::string(name), lockout_duration_);
    }
  }
}

void AccountLockout::EndAttempt(std::string_view name) {
  {
    base::MutexLock lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end() || it->second.in_flight == 0) return;
    Entry& e = it->second;
    e.in_flight--;
    if (e.in_flight == 0 && e.failures == 0 && !e.locked_until) entries_.erase(it);
  }
  attempt_ended_.notify_all();
}

bool AccountLockout::IsLocked(std::string_view name) {
  base::MutexLock lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end() || !it->second.locked_until) return false;
  if (clock_.Now() < *it->second.locked_until) return true;
  // Its row goes at the next write, delete or clean-up.
  ForgetEndedLock(it);
  return false;
}

base::Duration AccountLockout::GetRemainingLockoutTime(std::string_view name) {
  {
    base::MutexLock lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end() || !it->second.locked_until) return base::Duration::zero();
    const base::Duration left = *it->second.locked_until - clock_.Now();
    if (left > base::Duration::zero()) return left;
    ForgetEndedLock(it);
    Touch(name);
  }
  Persist();
  return base::Duration::zero();
}

bool AccountLockout::RecordFailureLocked(std::string_view name, bool attempt) {
  const base::Time now = clock_.Now();
  auto it = entries_.find(name);
  if (it == entries_.end()) it = entries_.emplace(std::string(name), Entry{}).first;
  Entry& e = it->second;
  if (attempt && e.in_flight > 0) e.in_flight--;
  e.failures++;
  e.last_failure = now;
  const bool locked = e.failures >= max_failures_;
  if (locked) e.locked_until = now + lockout_duration_;
  Touch(name);
  return locked;
}

void AccountLockout::ResetLocked(std::string_view name, bool attempt) {
  Touch(name);
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (attempt && e.in_flight > 0) e.in_flight--;
  if (e.in_flight == 0) {
    entries_.erase(it);
  } else {
    // Attempts of other requests are still in flight; their places stay taken.
    e.failures = 0;
    e.locked_until.reset();
  }
}

bool AccountLockout::RecordFailure(std::string_view name) {
  bool locked;
  {
    base::MutexLock lock(mu_);
    locked = RecordFailureLocked(name, false);
  }
  Persist();
  return locked;
}

void AccountLockout::Reset(std::string_view name) {
  {
    base::MutexLock lock(mu_);
    ResetLocked(name, false);
  }
  attempt_ended_.notify_all();
  Persist();
}

void AccountLockout::Prune() {
  {
    base::MutexLock lock(mu_);
    const base::Time now = clock_.Now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      const Entry& e = it->second;
      const bool ended =
          e.in_flight == 0 &&
          (e.locked_until ? !(now < *e.locked_until) : now - e.last_failure >= lockout_duration_);
      it = ended ? entries_.erase(it) : std::next(it);
    }
  }
  if (db_ == nullptr) return;
  // Every row of a name not tracked in memory is stale: counts from before a restart, ended
  // locks, and names forgotten above. The scan runs without mu_; holding db_mu_ keeps rows from
  // being written meanwhile, and a name tracked again after the check below has its row
  // written by its own Persist, which waits for db_mu_.
  std::lock_guard db_lock(db_mu_);
  std::vector<std::string> rows = store::ListLockoutNames(*db_);
  std::vector<std::string> stale;
  {
    base::MutexLock lock(mu_);
    for (std::string& name : rows) {
      if (!entries_.contains(name)) stale.push_back(std::move(name));
    }
  }
  for (const std::string& name : stale) {
    base::DropError("lockout row", store::DeleteLockout(*db_, name));
  }
}

size_t AccountLockout::EntryCount() const {
  base::MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace vt::auth
