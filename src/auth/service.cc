/*
 * Checks passwords, issues sessions and validates their tokens against the store. A login passes
 * CheckPassword, then writes a session row with SHA-256 digests of the session and CSRF tokens,
 * while the raw values go back to the caller. Later calls hash the presented token to find that
 * row. ValidateToken remembers sessions in checked_, guarded by checked_mu_, and uses an entry
 * only while the store's write generation is unchanged, so the methods that delete sessions leave
 * that map alone.
 */
#include "auth/service.h"

#include <mutex>
#include <optional>
#include <string>

#include "auth/password.h"
#include "base/log.h"
#include "crypto/bcrypt.h"
#include "crypto/csrf.h"
#include "crypto/id.h"
#include "store/sessions.h"
#include "store/store.h"
#include "store/users.h"
#include "text/validation.h"

namespace vt::auth {
namespace {

// A failure of the node rather than of the caller: the HTTP layer answers it with 500, or, for a
// full or read-only disk, which stays one, with the status that says so.
base::Error InternalError(std::string_view step, const base::Error& cause) {
  if (base::IsDiskFull(cause) || base::IsReadOnlyDisk(cause)) return base::Wrap(cause, step);
  // Keeps the cause's text but not its kind, giving for example "look up user: <cause>".
  return base::Internal(std::string(step) + ": " + cause.message());
}

// "CSPRNG unavailable, cannot generate session token: <cause>".
base::Result<std::string> RandomToken() {
  auto id = crypto::GenerateID();
  if (!id) return base::Wrap(id.error(), "CSPRNG unavailable, cannot generate session token");
  return std::move(id).value();
}

}  // namespace

// checks may be null; CheckPassword then compares without taking a slot.
Service::Service(store::Store& store, const base::Clock& clock, CheckBound* checks)
    : store_(store), clock_(clock), checks_(checks) {}

base::Result<Credentials> Service::CheckPassword(std::string_view username,
                                                 std::string_view password,
                                                 std::string_view client_ip) {
  auto found = store::GetActiveUserLogin(store_, username);
  // A name without an active user is no failure here: it goes on to the dummy comparison. Other
  // store errors end the check before a slot is taken.
  if (!found && !store::IsNoRows(found.error())) {
    return InternalError("look up user", found.error());
  }
  // Declared outside the if so that it lives until the return and spans the comparison, dummy or
  // real. Take is told whether the name was found, so the lookup has to come first.
  CheckBound::Slot slot;
  if (checks_ != nullptr) {
    slot = checks_->Take(found.has_value(), client_ip);
    VT_TRY(CheckBound::Busy(slot));
  }
  if (!found) {
    SpendDummyComparison(password);
    return base::Unauthenticated(std::string(kInvalidCredentials));
  }
  if (!crypto::BcryptCompare(found->password_hash, password)) {
    // The same error as for an unknown name, so the answer does not tell which part was wrong.
    return base::Unauthenticated(std::string(kInvalidCredentials));
  }
  if (checks_ != nullptr) checks_->SignedIn(client_ip);
  return Credentials{.user_id = std::move(found->id),
                     .username = std::move(found->username),
                     .role = std::move(found->role)};
}

base::Result<Session> Service::Login(std::string_view username, std::string_view password,
                                     std::string_view client_ip) {
  VT_ASSIGN_OR_RETURN(Credentials user, CheckPassword(username, password, client_ip));

  auto token = RandomToken();
  if (!token) return InternalError("create session token", token.error());
  auto csrf = crypto::GenerateCSRFToken();
  if (!csrf) return InternalError("create csrf token", csrf.error());

  const base::Time expires = clock_.Now() + kSessionLifetime;
  // Nothing is written until both tokens exist, so a failed generator leaves no row behind. The
  // digests cannot be turned back, so the returned Session is the only place the caller gets the
  // raw tokens.
  auto inserted = store::CreateSession(store_, crypto::Sha256Hex(*token), user.user_id,
                                       crypto::Sha256Hex(*csrf), base::FormatRFC3339(expires));
  if (!inserted) return InternalError("create session", inserted.error());

  Session s;
  s.token = std::move(token).value();
  s.user_id = std::move(user.user_id);
  s.username = std::move(user.username);
  s.role = std::move(user.role);
  s.csrf_token = std::move(csrf).value();
  s.expires_at = expires;
  return s;
}

base::Result<Session> Service::ValidateToken(std::string_view token) {
  const std::string digest = crypto::Sha256Hex(token);
  // Taken before the row is read: a change committed meanwhile moves it, so the row read now is
  // never kept past that change.
  const uint64_t generation = store_.WriteGeneration();
  const base::Time now = clock_.Now();
  {
    // Shared, so that validations do not block one another, and released before the store is read.
    std::shared_lock lock(checked_mu_);
    // An entry past its expiry falls through to the store path, which also deletes the row.
    if (auto it = checked_.find(digest); it != checked_.end() &&
                                         it->second.generation == generation &&
                                         now <= it->second.expires_at) {
      Session s;
      s.user_id = it->second.user_id;
      s.username = it->second.username;
      s.role = it->second.role;
      // The entry does not hold the raw token, so it comes from the argument. csrf_token stays
      // unset on this path and the one below.
      s.token = std::string(token);
      s.expires_at = it->second.expires_at;
      return s;
    }
  }
  auto found = store::GetActiveSession(store_, digest);
  if (!found) return base::Unauthenticated(std::string(kInvalidSession));

  Session s;
  s.user_id = std::move(found->user_id);
  s.username = std::move(found->username);
  s.role = std::move(found->role);
  auto expires = base::ParseRFC3339(found->expires_at);
  if (!expires) return base::Unauthenticated(std::string(kBadExpiry));
  // A session is still good at the exact instant it expires and refused just after, matching the
  // <= in the cached check.
  if (clock_.Now() > *expires) {
    // A failed delete leaves the row to the hourly purge.
    (void)store::DeleteSession(store_, digest);
    return base::Unauthenticated(std::string(kSessionExpired));
  }
  s.token = std::string(token);
  s.expires_at = *expires;
  {
    std::unique_lock lock(checked_mu_);
    // Dropping everything at the limit keeps the map bounded without tracking age; a dropped
    // session is simply read from the store again.
    if (checked_.size() >= kCheckedMax) checked_.clear();
    // Stored under the generation read at the start. If that was 7 and a commit made it 8 during
    // the row read, the next call looks for 8, ignores this entry and reads the row afresh.
    checked_[digest] = Checked{s.user_id, s.username, s.role, s.expires_at, generation};
  }
  return s;
}

base::Status Service::ValidateCSRFToken(std::string_view token, std::string_view csrf_token) {
  auto held =
      store::HasSessionWithCSRF(store_, crypto::Sha256Hex(token), crypto::Sha256Hex(csrf_token));
  // A failed lookup is refused just like a mismatch. Both digests go into one lookup, so a CSRF
  // token from another session does not pass.
  if (!held || !*held) return base::PermissionDenied(std::string(kInvalidCSRFToken));
  return base::Ok();
}

base::Status Service::InvalidateToken(std::string_view token) {
  // The entry in checked_ stays, but the committed delete moves the write generation, so
  // ValidateToken no longer uses it.
  return store::DeleteSession(store_, crypto::Sha256Hex(token));
}

base::Status Service::InvalidateUserSessions(std::string_view user_id) {
  return store::DeleteUserSessions(store_, user_id);
}

base::Result<bool> Service::CreateAdmin(std::string_view username, std::string_view password) {
  // Both password rules run before the costly hash and before anything is written.
  if (auto weak = text::ValidatePassword(password); !weak) {
    return base::Wrap(weak.error(), "weak password");
  }
  VT_TRY(CheckPasswordLength(password));
  VT_ASSIGN_OR_RETURN(std::string hash, crypto::HashPassword(password));
  auto id = crypto::GenerateID();
  if (!id) return base::Wrap(id.error(), "create admin");

  VT_ASSIGN_OR_RETURN(bool created, store::CreateAdminUnlessTaken(store_, *id, username, hash));
  // A taken name is not an error: the caller gets false and the existing user's password is not
  // replaced here.
  if (!created) {
    base::Logf("[auth] a user named '{}' already exists; no administrator was created", username);
    return false;
  }
  return true;
}

// Only housekeeping: ValidateToken checks expiry itself, so a late or failed purge does not
// prolong a session.
void Service::PurgeExpiredSessions() {
  auto purged = store::DeleteSessionsExpiredBefore(store_, base::FormatRFC3339(clock_.Now()));
  if (!purged) {
    base::Logf("[auth] failed to purge expired sessions: {}", purged.error().message());
    return;
  }
  if (*purged > 0) base::Logf("[auth] purged {} expired session(s)", *purged);
}

}  // namespace vt::auth
