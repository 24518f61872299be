/*
 * Turns calls on user records into SQL on the users table, and rows or row counts back into values
 * and errors. The full-row reads share one column list and one scanner that match by position, so
 * the two have to change together. The login, role and activity reads select just what they need
 * and test the active flag inside the SQL, which makes a disabled user look the same as a missing
 * one. Updates and deletes that must report an unknown id go by the affected-row count.
 */
#include "store/users.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "store/row_lists.h"

namespace vt::store {
namespace {

// ScanUser reads these by index, from id at 0 to created_at at 10; a column put in the middle
// shifts every index after it.
constexpr std::string_view kUserColumns =
    "id, username, password_hash, role, email, max_services, max_disk_mb, max_databases, "
    "max_email_accounts, active, created_at";

// The keys a change table can carry into the SQL. With id and created_at absent, UpdateUser cannot
// change either.
constexpr std::string_view kUserUpdatable[] = {"username",      "password_hash",      "role",
                                               "email",         "max_services",       "max_disk_mb",
                                               "max_databases", "max_email_accounts", "active"};

// Unlisted keys are dropped before the check for an empty update: email together with id sets the
// email alone, while id by itself ends in an error.
const ColumnUpdate kUserUpdate{
    .table = "users",
    .allowed = kUserUpdatable,
    .unknown = ColumnUpdate::Unknown::kIgnore,
    .nothing = ColumnUpdate::Nothing::kFail,
    .key_column = "id",
    .db_error_step = "update user",
};

// How a read turns the stored active flag into a boolean: the read by id accepts only 1 and 0,
// the others take anything but 0 as true.
enum class ActiveRead { kStrict, kNonZero };

// The getters run without a check between them, and r.status() reports a failed one, such as a
// NULL email, once at the end. On failure *u may be partly filled, so the callers drop it.
base::Status ScanUser(Row& r, ActiveRead mode, User* u) {
  u->id = r.Text(0);
  u->username = r.Text(1);
  u->password_hash = r.Text(2);
  u->role = r.Text(3);
  u->email = r.Text(4);
  u->max_services = r.Int(5);
  u->max_disk_mb = r.Int(6);
  u->max_databases = r.Int(7);
  u->max_email_accounts = r.Int(8);
  // For a stored 2, r.Bool fails the row while the integer test gives true; 1 and 0 come out alike
  // in both modes.
  u->active = mode == ActiveRead::kStrict ? r.Bool(9) : r.Int(9) != 0;
  u->created_at = r.Text(10);
  return r.status();
}

// `column` becomes part of the SQL text and must be a name fixed in the code, as both callers pass
// it; `value` is bound to the placeholder and may hold any text.
base::Result<User> GetUserWhere(Querier& db, std::string_view column, std::string_view value,
                                ActiveRead mode, std::string_view step) {
  User u;
  auto st = db.QueryRow(fmt::format("SELECT {} FROM users WHERE {} = ?", kUserColumns, column),
                        {value}, [&](Row& r) { return ScanUser(r, mode, &u); });
  // The wrap puts the step in front of the message and keeps the error recognisable to IsNoRows.
  if (!st) return base::Wrap(st.error(), step);
  return u;
}

}  // namespace

SafeUser User::ToSafe() const {
  // Filled by position, so this order must follow SafeUser's declaration: two neighbouring strings
  // or limits swapped here would still compile.
  return SafeUser{id,           username,    role,          email,
                  max_services, max_disk_mb, max_databases, max_email_accounts,
                  active,       created_at};
}

nlohmann::ordered_json ToJSON(const SafeUser& u) {
  // ordered_json keeps insertion order, so this is the key order in the output.
  return nlohmann::ordered_json{{"id", u.id},
                                {"username", u.username},
                                {"role", u.role},
                                {"email", u.email},
                                {"max_services", u.max_services},
                                {"max_disk_mb", u.max_disk_mb},
                                {"max_databases", u.max_databases},
                                {"max_email_accounts", u.max_email_accounts},
                                {"active", u.active},
                                {"created_at", u.created_at}};
}

base::Status CreateUser(Querier& db, const User& u) {
  auto res = db.Exec(
      "INSERT INTO users (id, username, password_hash, role, email, max_services, max_disk_mb, "
      "max_databases, max_email_accounts, active) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {u.id, u.username, u.password_hash, u.role, u.email, u.max_services, u.max_disk_mb,
       u.max_databases, u.max_email_accounts, BoolToInt(u.active)});
  if (!res) return base::Wrap(res.error(), "create user");
  return base::Ok();
}

base::Result<User> GetUserByID(Querier& db, std::string_view id) {
  return GetUserWhere(db, "id", id, ActiveRead::kStrict, "get user");
}

base::Result<User> GetUserByUsername(Querier& db, std::string_view username) {
  return GetUserWhere(db, "username", username, ActiveRead::kNonZero, "get user by username");
}

base::Result<std::vector<User>> ListUsers(Querier& db) {
  // Stamps are whole seconds and there is no second sort key, so users created within the same
  // second have no fixed order among themselves.
  auto stmt = db.Prepare(fmt::format("SELECT {} FROM users ORDER BY created_at ASC", kUserColumns));
  if (!stmt) return base::Wrap(stmt.error(), "list users");
  std::vector<User> users;
  while (true) {
    // Step has three outcomes: an error, false after the last row, or true with a row ready in
    // stmt->row().
    auto more = stmt->Step();
    if (!more) return base::Wrap(more.error(), "list users rows");
    if (!*more) return users;
    User u;
    // One unreadable row fails the call and discards the users gathered so far.
    if (auto st = ScanUser(stmt->row(), ActiveRead::kNonZero, &u); !st) {
      return base::Wrap(st.error(), "scan user");
    }
    users.push_back(std::move(u));
  }
}

base::Status UpdateUser(Querier& db, std::string_view id, const ChangeTable& changes) {
  VT_ASSIGN_OR_RETURN(int64_t rows, db.UpdateColumns(kUserUpdate, id, changes));
  if (rows == 0) return base::NotFound("user not found");
  return base::Ok();
}

base::Status UpdateUserPassword(Querier& db, std::string_view id, std::string_view hash) {
  auto res = db.Exec("UPDATE users SET password_hash = ? WHERE id = ?", {hash, id});
  if (!res) return base::Wrap(res.error(), "update user password");
  return base::Ok();
}

base::Result<UserLogin> GetActiveUserLogin(Querier& db, std::string_view username) {
  return GetRow<UserLogin>(
      db, "SELECT id, username, password_hash, role FROM users WHERE username = ? AND active = 1",
      {username}, [](Row& r, UserLogin* u) {
        // The targets follow the order of the SELECT list; all four are strings, so a mix-up would
        // raise no error.
        return ScanTexts(r, {&u->id, &u->username, &u->password_hash, &u->role});
      });
}

base::Result<std::string> GetUserPasswordHash(Querier& db, std::string_view id, bool active_only) {
  return GetRow<std::string>(db,
                             active_only
                                 ? "SELECT password_hash FROM users WHERE id = ? AND active = 1"
                                 : "SELECT password_hash FROM users WHERE id = ?",
                             {id}, ScanFirstText);
}

base::Result<std::string> GetActiveUserRole(Querier& db, std::string_view id) {
  return GetRow<std::string>(db, "SELECT role FROM users WHERE id = ? AND active = 1", {id},
                             ScanFirstText);
}

base::Result<bool> IsActiveUser(Querier& db, std::string_view id) {
  // COUNT(*) returns a row even when nothing matches, so an unknown id gives 0 and then false, not
  // a no-rows error.
  VT_ASSIGN_OR_RETURN(int64_t n,
                      db.QueryInt("SELECT COUNT(*) FROM users WHERE id = ? AND active = 1", {id}));
  return n > 0;
}

base::Result<int64_t> CountAdmins(Querier& db) {
  return db.QueryInt("SELECT COUNT(*) FROM users WHERE role = 'admin'");
}

base::Result<bool> CreateAdminUnlessTaken(Querier& db, std::string_view id,
                                          std::string_view username, std::string_view hash) {
  // Looking for a taken name and inserting are one statement, so no other writer can come in
  // between. A conflict is skipped with zero rows affected, which becomes false.
  VT_ASSIGN_OR_RETURN(ExecResult r,
                      db.Exec("INSERT OR IGNORE INTO users (id, username, password_hash, role) "
                              "VALUES (?, ?, ?, 'admin')",
                              {id, username, hash}));
  return r.rows_affected > 0;
}

base::Status DeleteUser(Querier& db, std::string_view id) {
  // The statement names users alone; the database itself removes or detaches the rows that point
  // to the user.
  auto res = db.Exec("DELETE FROM users WHERE id = ?", {id});
  if (!res) return base::Wrap(res.error(), "delete user");
  if (res->rows_affected == 0) return base::NotFound("user not found");
  return base::Ok();
}

}  // namespace vt::store
