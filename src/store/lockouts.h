// Lockout records: the failed-login counts and lock ends of user names in the table
// account_lockouts, which the login lockout keeps so a restart does not forgive a lock. The
// reads never fail: a row that cannot be read is skipped and a failed query ends the rows, since
// the lockout works from memory and its table only carries it over a restart. One statement
// each, on a Store or inside a Tx, from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/store.h"

namespace vt::store {

struct LockoutRecord {
  std::string username;
  int64_t failure_count = 0;
  std::string locked_until;  // as stored: RFC 3339 text, any zone offset
};

// The records with a lock end (locked_until neither NULL nor empty).
std::vector<LockoutRecord> ListLockedAccounts(Querier& db);
// The user names of every record.
std::vector<std::string> ListLockoutNames(Querier& db);
// Inserts or replaces the record of the name, stamped with the current time.
base::Status SaveLockout(Querier& db, std::string_view username, int64_t failure_count,
                         std::string_view locked_until);
// No record of the name is no error.
base::Status DeleteLockout(Querier& db, std::string_view username);

}  // namespace vt::store
