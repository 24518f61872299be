#include "auth/lockout.h"

#include <functional>
#include <vector>

#include "store/store.h"

namespace vt::auth {
namespace {

// Runs a parameterless query and calls `fn` for each row. Unlike Store::Query, a row that
// cannot be read does not end the query: `fn` checks row.status() and skips it. Table reads
// never fail a lockout operation, so a failed query just ends the rows.
void ForEachReadableRow(store::Store& db, std::string_view sql,
                        const std::function<void(store::Row&)>& fn) {
  auto stmt = db.Prepare(sql);
  if (!stmt) return;
  while (true) {
    auto more = stmt->Step();
    if (!more || !*more) return;
    fn(stmt->row());
  }
}

}  // namespace

AccountLockout::AccountLockout(store::Store* db, int max_failures, base::Duration lockout_duration,
                               const base::Clock& clock)
    : db_(db), max_failures_(max_failures), lockout_duration_(lockout_duration), clock_(clock) {
  LoadFromDB();
}

void AccountLockout::LoadFromDB() {
  if (db_ == nullptr) return;
  const base::Time now = clock_.Now();
  // Rows with an empty lock end never qualify; the end is compared here as a point in time,
  // since the stored text may carry any zone offset. A failed query loads nothing more, and a
  // row that cannot be read is skipped.
  ForEachReadableRow(*db_,
                     "SELECT username, failure_count, locked_until FROM account_lockouts "
                     "WHERE locked_until IS NOT NULL AND locked_until != ''",
                     [&](store::Row& row) {
                       std::string name = row.Text(0);
                       const int64_t count = row.Int(1);
                       const std::string until_text = row.Text(2);
                       if (!row.status()) return;
                       auto until = base::ParseRFC3339(until_text);
                       if (!until || !(*until > now)) return;
                       Entry& e = entries_[std::move(name)];
                       e.failures = static_cast<int>(count);
                       e.last_failure = now;
                       e.locked_until = *until;
                     });
}

void AccountLockout::SaveToDB(std::string_view name, const Entry& e) {
  if (db_ == nullptr) return;
  // The lock end is written in UTC with whole seconds, the form every other stored time uses.
  const std::string until = e.locked_until ? base::FormatRFC3339(*e.locked_until) : "";
  (void)db_->Exec(
      "INSERT OR REPLACE INTO account_lockouts (username, failure_count, locked_until, "
      "updated_at) VALUES (?, ?, ?, datetime('now'))",
      {name, e.failures, until});
}

void AccountLockout::DeleteFromDB(std::string_view name) {
  if (db_ == nullptr) return;
  (void)db_->Exec("DELETE FROM account_lockouts WHERE username = ?", {name});
}

bool AccountLockout::IsLocked(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end() || !it->second.locked_until) return false;
  if (clock_.Now() < *it->second.locked_until) return true;
  // The lock has ended: the name starts again from nothing. Its row goes at the next write,
  // delete or clean-up.
  entries_.erase(it);
  return false;
}

base::Duration AccountLockout::GetRemainingLockoutTime(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end() || !it->second.locked_until) return base::Duration::zero();
  const base::Duration left = *it->second.locked_until - clock_.Now();
  if (left > base::Duration::zero()) return left;
  entries_.erase(it);
  DeleteFromDB(name);
  return base::Duration::zero();
}

bool AccountLockout::RecordFailure(std::string_view name) {
  std::lock_guard lock(mu_);
  const base::Time now = clock_.Now();
  auto it = entries_.find(name);
  if (it == entries_.end()) it = entries_.emplace(std::string(name), Entry{}).first;
  Entry& e = it->second;
  e.failures++;
  e.last_failure = now;
  const bool locked = e.failures >= max_failures_;
  if (locked) e.locked_until = now + lockout_duration_;
  SaveToDB(name, e);
  return locked;
}

void AccountLockout::Reset(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
  DeleteFromDB(name);
}

void AccountLockout::Prune() {
  std::lock_guard lock(mu_);
  const base::Time now = clock_.Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    const bool ended =
        e.locked_until ? !(now < *e.locked_until) : now - e.last_failure >= lockout_duration_;
    it = ended ? entries_.erase(it) : std::next(it);
  }
  if (db_ == nullptr) return;
  // Every row of a name not tracked in memory is stale: counts from before a restart, ended
  // locks, and names forgotten above.
  std::vector<std::string> stale;
  ForEachReadableRow(*db_, "SELECT username FROM account_lockouts", [&](store::Row& row) {
    std::string name = row.Text(0);
    if (row.status() && !entries_.contains(name)) stale.push_back(std::move(name));
  });
  for (const std::string& name : stale) DeleteFromDB(name);
}

size_t AccountLockout::EntryCount() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace vt::auth
