/*
 * Stores, finds and deletes sessions by the digest of their token. Neither the lookup nor the CSRF
 * check compares the expiry: GetActiveSession hands the expiry text to its caller to judge, and
 * expired rows stay until DeleteSessionsExpiredBefore or another delete removes them.
 */
#include "store/sessions.h"

#include "store/row_lists.h"

namespace vt::store {

base::Status CreateSession(Querier& db, std::string_view token_hash, std::string_view user_id,
                           std::string_view csrf_token_hash, std::string_view expires_at) {
  VT_TRY(
      db.Exec("INSERT INTO sessions (token_hash, user_id, csrf_token_hash, expires_at) "
              "VALUES (?, ?, ?, ?)",
              {token_hash, user_id, csrf_token_hash, expires_at}));
  return base::Ok();
}

base::Result<SessionRecord> GetActiveSession(Querier& db, std::string_view token_hash) {
  // A session whose user is inactive gives no row, just like an unknown digest. The selected
  // columns must keep the order of the pointers passed to ScanTexts.
  return GetRow<SessionRecord>(
      db,
      "SELECT s.user_id, s.expires_at, u.username, u.role FROM sessions s "
      "JOIN users u ON u.id = s.user_id WHERE s.token_hash = ? AND u.active = 1",
      {token_hash}, [](Row& r, SessionRecord* s) {
        return ScanTexts(r, {&s->user_id, &s->expires_at, &s->username, &s->role});
      });
}

base::Result<bool> HasSessionWithCSRF(Querier& db, std::string_view token_hash,
                                      std::string_view csrf_token_hash) {
  // COUNT yields a row even without a match, so a wrong digest gives false and not an error.
  VT_ASSIGN_OR_RETURN(
      int64_t n,
      db.QueryInt("SELECT COUNT(*) FROM sessions WHERE token_hash = ? AND csrf_token_hash = ?",
                  {token_hash, csrf_token_hash}));
  return n > 0;
}

base::Status DeleteSession(Querier& db, std::string_view token_hash) {
  VT_TRY(db.Exec("DELETE FROM sessions WHERE token_hash = ?", {token_hash}));
  return base::Ok();
}

base::Status DeleteUserSessions(Querier& db, std::string_view user_id) {
  VT_TRY(db.Exec("DELETE FROM sessions WHERE user_id = ?", {user_id}));
  return base::Ok();
}

base::Result<int64_t> DeleteSessionsExpiredBefore(Querier& db, std::string_view before) {
  // This compares text, which matches time order only while both sides share one fixed-width UTC
  // form: 2026-01-31T23:59:59Z sorts before 2026-02-01T00:00:00Z. An expiry equal to the limit is
  // kept.
  VT_ASSIGN_OR_RETURN(ExecResult r, db.Exec("DELETE FROM sessions WHERE expires_at < ?", {before}));
  return r.rows_affected;
}

}  // namespace vt::store
