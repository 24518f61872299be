// Session records: panel sessions in the table sessions, keyed by the SHA-256 digest of the
// session token, with the digest of the CSRF token and the expiry (RFC 3339 text). The store
// sees digests only, never a token. The functions run one statement each on a Store or inside a
// Tx, from any thread; database errors are returned unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/store.h"

namespace vt::store {

// A session joined with its user.
struct SessionRecord {
  std::string user_id;
  std::string expires_at;  // as stored
  std::string username;
  std::string role;
};

base::Status CreateSession(Querier& db, std::string_view token_hash, std::string_view user_id,
                           std::string_view csrf_token_hash, std::string_view expires_at);
// The session with the digest, with its user's current name and role, when the user is active
// (active = 1). A missing row keeps kNoRows.
base::Result<SessionRecord> GetActiveSession(Querier& db, std::string_view token_hash);
// Whether one session holds both digests (its expiry aside).
base::Result<bool> HasSessionWithCSRF(Querier& db, std::string_view token_hash,
                                      std::string_view csrf_token_hash);
// No such session is no error.
base::Status DeleteSession(Querier& db, std::string_view token_hash);
base::Status DeleteUserSessions(Querier& db, std::string_view user_id);
// Deletes the sessions whose expiry text sorts before `before` (RFC 3339, UTC, whole seconds);
// the number deleted.
base::Result<int64_t> DeleteSessionsExpiredBefore(Querier& db, std::string_view before);

}  // namespace vt::store
