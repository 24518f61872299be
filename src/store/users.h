// User records: panel accounts in the table users. `User` is the full row and never leaves the
// node; `SafeUser` drops the password hash and is the only form sent to clients. The functions
// run one statement each on a Store or inside a Tx, from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/store.h"

namespace vt::store {

struct SafeUser;

struct User {
  std::string id;  // chosen by the caller
  std::string username;
  std::string password_hash;  // bcrypt hash; the store never sees a password
  std::string role;
  std::string email;
  int64_t max_services = 0;  // 0: no limit (the store keeps the limits, enforces none)
  int64_t max_disk_mb = 0;
  int64_t max_databases = 0;
  int64_t max_email_accounts = 0;
  bool active = true;
  std::string created_at;  // RFC 3339, stamped by the column default; never written here

  SafeUser ToSafe() const;
};

struct SafeUser {
  std::string id;
  std::string username;
  std::string role;
  std::string email;
  int64_t max_services = 0;
  int64_t max_disk_mb = 0;
  int64_t max_databases = 0;
  int64_t max_email_accounts = 0;
  bool active = true;
  std::string created_at;
};

// {"id", "username", "role", "email", "max_services", "max_disk_mb", "max_databases",
//  "max_email_accounts", "active", "created_at"}
nlohmann::ordered_json ToJSON(const SafeUser& user);

// The fields a password check reads.
struct UserLogin {
  std::string id;
  std::string username;
  std::string password_hash;
  std::string role;
};

// Inserts every field but created_at. Errors: "create user: ..." (a taken name holds "UNIQUE").
base::Status CreateUser(Querier& db, const User& user);
// A missing row: "get user: sql: no rows in result set". A stored active other than 1 or 0
// fails the read.
base::Result<User> GetUserByID(Querier& db, std::string_view id);
// Exact, case-sensitive name. Errors: "get user by username: ...". Active is "not 0".
base::Result<User> GetUserByUsername(Querier& db, std::string_view username);
// Oldest first, no paging. Errors: "list users: ...", "scan user: ...", "list users rows: ...".
base::Result<std::vector<User>> ListUsers(Querier& db);
// Allowed: username, password_hash, role, email, the four limits, active; other keys are passed
// over. Errors: "no valid fields to update", "update user: ...", "user not found".
base::Status UpdateUser(Querier& db, std::string_view id, const ChangeTable& changes);
// An unknown id is no error. Errors: "update user password: ...".
base::Status UpdateUserPassword(Querier& db, std::string_view id, std::string_view hash);
// The login fields of the active user (active = 1) named exactly `username`. A missing row
// keeps kNoRows; database errors unchanged.
base::Result<UserLogin> GetActiveUserLogin(Querier& db, std::string_view username);
// The password hash of the user with the id, of an active one (active = 1) only when
// `active_only`. A missing row keeps kNoRows; database errors unchanged.
base::Result<std::string> GetUserPasswordHash(Querier& db, std::string_view id, bool active_only);
// The role of the active user (active = 1) with the id. A missing row keeps kNoRows (code
// NotFound); database errors unchanged.
base::Result<std::string> GetActiveUserRole(Querier& db, std::string_view id);
// Whether an active user (active = 1) has the id. Database errors unchanged.
base::Result<bool> IsActiveUser(Querier& db, std::string_view id);
// The number of users whose role is "admin", active or not. Database errors unchanged.
base::Result<int64_t> CountAdmins(Querier& db);
// Inserts an administrator with the default limits unless a user of that name (or id) exists:
// true when it inserted one, false when nothing changed. Database errors unchanged.
base::Result<bool> CreateAdminUnlessTaken(Querier& db, std::string_view id,
                                          std::string_view username, std::string_view hash);
// Also removes what the user owns (domains and all under them, mailboxes, FTP settings,
// database records, sessions). Errors: "delete user: ...", "user not found".
base::Status DeleteUser(Querier& db, std::string_view id);

}  // namespace vt::store
