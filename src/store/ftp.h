// FTP account records: a panel user's right to log in to the FTP server, in the table ftp_users
// keyed by the user's id (at most one per user, deleted with the user), the login lookup by user
// name, and the check that a user id names an active panel user. Functions run on a Store or
// inside a Tx, from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "store/store.h"

namespace vt::store {

struct FTPUser {
  std::string user_id;   // the panel user's id
  std::string home_dir;  // required
  int64_t max_bandwidth = 0;
  int64_t max_disk_mb = 0;
  bool active = true;     // reads true only for a stored 1
  base::Time created_at;  // set by the store at creation
};

// {"user_id", "home_dir", "max_bandwidth", "max_disk_mb", "active", "created_at"}
nlohmann::ordered_json ToJSON(const FTPUser& u);

// The two "not found" errors (code NotFound, reason NoRows, exactly these texts); each query
// returns at most one of them, so the predicates test the code and the reason only.
inline constexpr std::string_view kFTPUserNotFound = "ftp user not found";
inline constexpr std::string_view kNoActiveUser = "user not found";
base::Error ErrFTPUserNotFound();
base::Error ErrUserNotFound();
bool IsFTPUserNotFound(const base::Error& err);
bool IsUserNotFound(const base::Error& err);

// Fails with "home_dir is required" before writing when it is empty; else inserts with the
// current time. Database errors unchanged (a second account for the user is refused).
base::Status CreateFTPUser(Querier& db, const FTPUser& u);
// No account: ErrFTPUserNotFound.
base::Result<FTPUser> GetFTPUser(Querier& db, std::string_view user_id);
// Newest first, all of them.
base::Result<std::vector<FTPUser>> ListFTPUsers(Querier& db);
// Allowed: home_dir, max_bandwidth, max_disk_mb, active. Other keys fail with "disallowed
// columns: ..."; none: "no valid fields to update"; nothing is written then. No account:
// ErrFTPUserNotFound.
base::Status UpdateFTPUser(Querier& db, std::string_view user_id, const ChangeTable& changes);
// No account: "ftp user not found".
base::Status DeleteFTPUser(Querier& db, std::string_view user_id);
// The active account of the active panel user with exactly that name; else ErrFTPUserNotFound.
base::Result<FTPUser> GetFTPUserByUsername(Querier& db, std::string_view username);
// Ok when an active panel user has the id; else ErrUserNotFound.
base::Status UserExists(Querier& db, std::string_view user_id);

}  // namespace vt::store
