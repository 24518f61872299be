// AccountLockout: counts failed logins per login name (exactly as sent, case-sensitive, whether
// or not such a user exists) and, once a name reaches the failure limit, refuses logins for it
// for a fixed time. Active locks are also kept in the `account_lockouts` table so that a restart
// does not lift them; table failures never fail an operation. Thread-safe: one mutex guards the
// entries and every table write. The store (optional) and the clock must outlive the lockout.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/time.h"

namespace vt::store {
class Store;
}

namespace vt::auth {

class AccountLockout {
 public:
  // Loads the locks still in force from the table of `db` (none when `db` is null: the lockout
  // then lives in memory only).
  AccountLockout(store::Store* db, int max_failures, base::Duration lockout_duration,
                 const base::Clock& clock = base::RealClock::Get());
  AccountLockout(const AccountLockout&) = delete;
  AccountLockout& operator=(const AccountLockout&) = delete;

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
    base::Time last_failure;
    std::optional<base::Time> locked_until;
  };

  void LoadFromDB();
  void SaveToDB(std::string_view name, const Entry& e);  // Requires mu_.
  void DeleteFromDB(std::string_view name);              // Requires mu_.

  store::Store* const db_;
  const int max_failures_;
  const base::Duration lockout_duration_;
  const base::Clock& clock_;

  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // Guarded by mu_.
};

}  // namespace vt::auth
