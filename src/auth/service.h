// Service: the session service. It checks a user name and password against the users table,
// opens 24-hour sessions, recognises them by token on every authenticated request, revokes
// them and creates the first administrator. Sessions live only in the `sessions` table, which
// holds SHA-256 digests of the session and CSRF tokens, never the tokens. The Service keeps no
// state besides references to the store and the clock, both of which must outlive it, and is
// used by every request thread at once.
#pragma once

#include <string>
#include <string_view>

#include "auth/session.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/time.h"

namespace vt::store {
class Store;
}

namespace vt::auth {

inline constexpr base::Duration kSessionLifetime = std::chrono::hours(24);

inline constexpr std::string_view kInvalidCredentials = "invalid credentials";
inline constexpr std::string_view kInvalidSession = "invalid session";
inline constexpr std::string_view kBadExpiry = "invalid session: bad expiry";
inline constexpr std::string_view kSessionExpired = "session expired";
inline constexpr std::string_view kInvalidCSRFToken = "invalid csrf token";

// The account that a name and password check found.
struct Credentials {
  std::string user_id;
  std::string username;
  std::string role;
};

class Service {
 public:
  explicit Service(store::Store& store, const base::Clock& clock = base::RealClock::Get());
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Opens a session for an active user whose name matches exactly and whose password matches.
  // Errors: Unauthenticated "invalid credentials" for an unknown or inactive name or a wrong
  // password (the same text, and an unknown name costs one bcrypt comparison too); Internal for
  // a database or random-source failure, which is no evidence against the password and must
  // not count as a failed attempt.
  base::Result<Session> Login(std::string_view username, std::string_view password);

  // The password check of Login without opening a session, for the other services that take
  // the panel password (FTP). Same errors as Login.
  base::Result<Credentials> CheckPassword(std::string_view username, std::string_view password);

  // The session of a token, with the user's current name and role; csrf_token stays empty.
  // Errors (Unauthenticated): "invalid session" (unknown token, user gone or inactive, or a
  // failed query), "invalid session: bad expiry", "session expired" (the row is deleted).
  base::Result<Session> ValidateToken(std::string_view token);

  // Ok when one stored session holds both tokens; else PermissionDenied "invalid csrf token".
  // Expiry is not checked: callers validate the session token first.
  base::Status ValidateCSRFToken(std::string_view token, std::string_view csrf_token);

  // Deletes the session of the token; no such session is not an error.
  base::Status InvalidateToken(std::string_view token);
  // Deletes every session of the user.
  base::Status InvalidateUserSessions(std::string_view user_id);

  // Creates an administrator unless a user of that name exists. Gives true when it created
  // one, false when the name was taken (nothing changed; a log line says so). Errors: "weak
  // password: <rule>", "bcrypt: password length exceeds 72 bytes", "create admin: <cause>" and
  // the database error. The password never enters a log line or an error.
  base::Result<bool> CreateAdmin(std::string_view username, std::string_view password);

  // One purge pass: deletes sessions whose expiry lies before the current second. Failures are
  // logged; the next pass tries again. Run by CleanupLoop.
  void PurgeExpiredSessions();

 private:
  store::Store& store_;
  const base::Clock& clock_;
};

}  // namespace vt::auth
