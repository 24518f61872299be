/*
 * Stores and reads FTP accounts with one SQL statement per operation. The single-account reads
 * share GetOne, the list goes through ListRows, and both fill an FTPUser with ScanFTPUser, which
 * depends on the column order of the SELECT. An account that is not there becomes the same "ftp
 * user not found" text whether a read, an update or a delete missed it.
 */
#include "store/ftp.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "store/row_lists.h"
#include "store/users.h"

namespace vt::store {
namespace {

constexpr std::string_view kFTPUpdatable[] = {"home_dir", "max_bandwidth", "max_disk_mb", "active"};

// kRefuse makes a key outside the list fail the whole update, so a change table can't move an
// account to another user through user_id. kFail turns an update with nothing to set into an
// error.
const ColumnUpdate kFTPUpdate{
    .table = "ftp_users",
    .allowed = kFTPUpdatable,
    .unknown = ColumnUpdate::Unknown::kRefuse,
    .nothing = ColumnUpdate::Nothing::kFail,
    .key_column = "user_id",
};

// Reads by position, so the three SELECTs in this file must keep the order user_id, home_dir,
// max_bandwidth, max_disk_mb, active, created_at. A failed read shows in the status returned at
// the end.
base::Status ScanFTPUser(Row& r, FTPUser* u) {
  u->user_id = r.Text(0);
  u->home_dir = r.Text(1);
  u->max_bandwidth = r.Int(2);
  u->max_disk_mb = r.Int(3);
  u->active = r.Int(4) == 1;
  u->created_at = r.Time(5);
  return r.status();
}

base::Result<FTPUser> GetOne(Querier& db, std::string_view sql, std::string_view arg) {
  FTPUser u;
  auto st = db.QueryRow(sql, {arg}, [&](Row& r) { return ScanFTPUser(r, &u); });
  if (!st) {
    // Swaps the database's "no rows" error for the account's own; other errors pass through
    // unchanged, so a failed query is not mistaken for a missing account.
    if (IsNoRows(st.error())) return ErrFTPUserNotFound();
    return std::move(st).error();
  }
  return u;
}

}  // namespace

nlohmann::ordered_json ToJSON(const FTPUser& u) {
  return nlohmann::ordered_json{{"user_id", u.user_id},
                                {"home_dir", u.home_dir},
                                {"max_bandwidth", u.max_bandwidth},
                                {"max_disk_mb", u.max_disk_mb},
                                {"active", u.active},
                                {"created_at", base::TimeJSON(u.created_at)}};
}

namespace {

// Sets both the code and the reason that IsMissingRow tests, also where no query reported missing
// rows, as when an update changes 0 rows.
base::Error NoRow(std::string_view message) {
  return base::WithReason(base::NotFound(std::string(message)), base::ErrorReason::kNoRows);
}

// Each query fails with at most one of the two "not found" errors, so the reason alone tells
// them apart where they are tested.
bool IsMissingRow(const base::Error& err) {
  return err.Is(base::ErrorCode::kNotFound) && base::IsNoRows(err);
}

}  // namespace

base::Error ErrFTPUserNotFound() { return NoRow(kFTPUserNotFound); }
base::Error ErrUserNotFound() { return NoRow(kNoActiveUser); }

bool IsFTPUserNotFound(const base::Error& err) { return IsMissingRow(err); }

bool IsUserNotFound(const base::Error& err) { return IsMissingRow(err); }

base::Status CreateFTPUser(Querier& db, const FTPUser& u) {
  if (u.home_dir.empty()) return base::InvalidArgument("home_dir is required");
  // The creation time comes from the Querier's clock; u.created_at is ignored.
  VT_TRY(
      db.Exec("INSERT INTO ftp_users (user_id, home_dir, max_bandwidth, max_disk_mb, active, "
              "created_at) VALUES (?, ?, ?, ?, ?, ?)",
              {u.user_id, u.home_dir, u.max_bandwidth, u.max_disk_mb, BoolToInt(u.active),
               db.clock().Now()}));
  return base::Ok();
}

base::Result<FTPUser> GetFTPUser(Querier& db, std::string_view user_id) {
  return GetOne(db,
                "SELECT user_id, home_dir, max_bandwidth, max_disk_mb, active, created_at FROM "
                "ftp_users WHERE user_id = ?",
                user_id);
}

base::Result<std::vector<FTPUser>> ListFTPUsers(Querier& db) {
  return ListRows<FTPUser>(db,
                           "SELECT user_id, home_dir, max_bandwidth, max_disk_mb, active, "
                           "created_at FROM ftp_users ORDER BY created_at DESC",
                           {}, ScanFTPUser);
}

base::Status UpdateFTPUser(Querier& db, std::string_view user_id, const ChangeTable& changes) {
  // A refused or empty change table returns here with its own error, before the row count can say
  // whether the account exists.
  VT_ASSIGN_OR_RETURN(int64_t rows, db.UpdateColumns(kFTPUpdate, user_id, changes));
  if (rows == 0) return ErrFTPUserNotFound();
  return base::Ok();
}

base::Status DeleteFTPUser(Querier& db, std::string_view user_id) {
  return ExecOne(db, "DELETE FROM ftp_users WHERE user_id = ?", {user_id}, kFTPUserNotFound);
}

base::Result<FTPUser> GetFTPUserByUsername(Querier& db, std::string_view username) {
  // An unknown name, an inactive account and an inactive panel user all end in the same error, so
  // the caller can't tell which one applied.
  return GetOne(db,
                "SELECT f.user_id, f.home_dir, f.max_bandwidth, f.max_disk_mb, f.active, "
                "f.created_at FROM ftp_users f JOIN users u ON f.user_id = u.id WHERE "
                "u.username = ? AND f.active = 1 AND u.active = 1",
                username);
}

base::Status UserExists(Querier& db, std::string_view user_id) {
  // A failed lookup keeps its own error; "user not found" means the check ran and found no active
  // user.
  VT_ASSIGN_OR_RETURN(bool active, IsActiveUser(db, user_id));
  if (!active) return ErrUserNotFound();
  return base::Ok();
}

}  // namespace vt::store
