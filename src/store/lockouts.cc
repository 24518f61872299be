/*
 * Keeps account lockouts in the table account_lockouts, one row per user name. The two lists
 * return whatever can be read and report no errors, while saving and deleting return the
 * database's error.
 */
#include "store/lockouts.h"

#include <functional>

namespace vt::store {
namespace {

// Runs a parameterless query and calls `fn` for each row. Unlike Querier::Query, a row that
// cannot be read does not end the query: `fn` checks row.status() and skips it.
void ForEachReadableRow(Querier& db, std::string_view sql, const std::function<void(Row&)>& fn) {
  auto stmt = db.Prepare(sql);
  // A failed prepare or step ends the walk silently, so an empty or short list may also mean a
  // failed query.
  if (!stmt) return;
  while (true) {
    auto more = stmt->Step();
    if (!more || !*more) return;
    fn(stmt->row());
  }
}

}  // namespace

std::vector<LockoutRecord> ListLockedAccounts(Querier& db) {
  std::vector<LockoutRecord> out;
  // A row without a lock time is left out here, though ListLockoutNames still returns its name.
  ForEachReadableRow(db,
                     "SELECT username, failure_count, locked_until FROM account_lockouts "
                     "WHERE locked_until IS NOT NULL AND locked_until != ''",
                     [&](Row& row) {
                       LockoutRecord r{.username = row.Text(0),
                                       .failure_count = row.Int(1),
                                       .locked_until = row.Text(2)};
                       // Checked after all three reads, so one bad column drops the whole record.
                       if (row.status()) out.push_back(std::move(r));
                     });
  return out;
}

std::vector<std::string> ListLockoutNames(Querier& db) {
  std::vector<std::string> out;
  ForEachReadableRow(db, "SELECT username FROM account_lockouts", [&](Row& row) {
    std::string name = row.Text(0);
    if (row.status()) out.push_back(std::move(name));
  });
  return out;
}

base::Status SaveLockout(Querier& db, std::string_view username, int64_t failure_count,
                         std::string_view locked_until) {
  // Replaces the whole row of a known name; failure_count is stored as given, not added up.
  VT_TRY(
      db.Exec("INSERT OR REPLACE INTO account_lockouts (username, failure_count, locked_until, "
              "updated_at) VALUES (?, ?, ?, datetime('now'))",
              {username, failure_count, locked_until}));
  return base::Ok();
}

base::Status DeleteLockout(Querier& db, std::string_view username) {
  // Deleting a name that has no row succeeds.
  VT_TRY(db.Exec("DELETE FROM account_lockouts WHERE username = ?", {username}));
  return base::Ok();
}

}  // namespace vt::store
