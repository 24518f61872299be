// AccountLockout: counts failed logins per login name (exactly as sent, case-sensitive, whether
// or not such a user exists) and, once a name reaches the failure limit, refuses logins for it
// for a fixed time. Active locks are also kept in the `account_lockouts` table so that a restart
// does not lift them; table failures never fail an operation. A login reserves its attempt
// before the password is compared (BeginAttempt), so guesses sent at the same moment are counted
// like guesses sent one after another: once the attempts being checked hold every place left
// below the limit, the next one waits for one of them to end (a success frees every place)
// rather than being refused. Thread-safe: mu_ guards the entries and is never held
// across a table read or write; table writes are serialised by their own mutex and always write
// the name's latest state. The store (optional) and the clock must outlive the lockout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/time.h"

namespace vt::store {
class Store;
}

namespace vt::auth {

class AccountLockout {
 public:
  // How long an attempt waits for a place at most (real time) before it is refused as locked.
  static constexpr base::Duration kAttemptWait = std::chrono::seconds(60);

  // Loads the locks still in force from the table of `db` (none when `db` is null: the lockout
  // then lives in memory only).
  AccountLockout(store::Store* db, int max_failures, base::Duration lockout_duration,
                 const base::Clock& clock = base::RealClock::Get(),
                 base::Duration attempt_wait = kAttemptWait);
  AccountLockout(const AccountLockout&) = delete;
  AccountLockout& operator=(const AccountLockout&) = delete;

  // One login attempt of a name, counted from its start. Unless admitted, the caller refuses
  // the login as locked. An admitted attempt ends with Fail (a wrong password), Succeed (a
  // right one) or, when neither is called (a server fault), with its destruction, which only
  // frees its place.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();

    bool admitted() const { return owner_ != nullptr; }
    // When refused: the time left on the lock (the full lock duration when the attempt waited
    // for a place in vain).
    base::Duration locked_for() const { return locked_for_; }
    // Counts the failure, as RecordFailure; true when the name is now locked.
    bool Fail();
    // Forgets the name's failures and lock, as Reset.
    void Succeed();

   private:
    friend class AccountLockout;
    Attempt(AccountLockout* owner, std::string name, base::Duration locked_for)
        : owner_(owner), name_(std::move(name)), locked_for_(locked_for) {}
    AccountLockout* owner_;  // Null once ended, or when refused.
    std::string name_;
    base::Duration locked_for_;
  };

  // Admits an attempt while the name is not locked and its failures plus the admitted attempts
  // still in flight stay below the failure limit. When only attempts in flight stand in the
  // way, waits (at most the attempt wait) until one ends and looks again.
  Attempt BeginAttempt(std::string_view name);

  // True while a lock on the name is in force; a lock that has ended is forgotten here.
  bool IsLocked(std::string_view name);
  // The time left on the name's lock; 0 when there is none (an ended lock is forgotten, row
  // included).
  base::Duration GetRemainingLockoutTime(std::string_view name);
  // Counts one failed login; true when the name is now locked. A failure while locked moves
  // the lock's end to now plus the lock duration.
  bool RecordFailure(std::string_view name);
  // Forgets the name's failures and lock (after a successful login).
  void Reset(std::string_view name);

  // The clean-up pass: forgets names that are not locked and have had no failure for a lock
  // duration, and ended locks, and deletes every table row of a name it no longer tracks. So
  // names that never lock cannot grow memory or the table without bound.
  void Prune();

  // The number of names tracked in memory.
  size_t EntryCount() const;

 private:
  struct Entry {
    int failures = 0;
    int in_flight = 0;  // Admitted attempts not yet ended.
    base::Time last_failure;
    std::optional<base::Time> locked_until;
  };

  using EntryMap = std::map<std::string, Entry, std::less<>>;

  // Forgets the failures and ended lock of `it`, keeping the entry only while attempts are in
  // flight. Returns `it`, or end() when the entry went.
  EntryMap::iterator ForgetEndedLock(EntryMap::iterator it) VT_REQUIRES(mu_);
  // The bodies of RecordFailure and Reset, with mu_ held; `attempt` ends one admitted attempt.
  bool RecordFailureLocked(std::string_view name, bool attempt) VT_REQUIRES(mu_);
  void ResetLocked(std::string_view name, bool attempt) VT_REQUIRES(mu_);
  void EndAttempt(std::string_view name);
  void Touch(std::string_view name) VT_REQUIRES(mu_);  // The name's row must be rewritten.
  // Writes the rows of the touched names as they are now. Called without mu_.
  void Persist();

  void LoadFromDB();

  store::Store* const db_;
  const int max_failures_;
  const base::Duration lockout_duration_;
  const base::Clock& clock_;
  const base::Duration attempt_wait_;

  mutable base::Mutex mu_;
  std::condition_variable attempt_ended_;  // An attempt ended or a name's count went down.
  EntryMap entries_ VT_GUARDED_BY(mu_);
  std::set<std::string, std::less<>> touched_ VT_GUARDED_BY(mu_);

  std::mutex db_mu_;  // Serialises table writes and the clean-up scan; taken before mu_.
};

}  // namespace vt::auth
