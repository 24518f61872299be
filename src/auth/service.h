// Service: the session service. It checks a user name and password against the users table,
// opens 24-hour sessions, recognises them by token on every authenticated request, revokes
// them and creates the first administrator. Sessions live only in the `sessions` table, which
// holds SHA-256 digests of the session and CSRF tokens, never the tokens. Besides references to
// the store and the clock, both of which must outlive it, the Service keeps only the rows of
// recent token checks, by token digest, for as long as the store's write generation stays the
// same (any change to the database, such as a logout, a password or role change or a
// deactivation, drops them all), and checks a kept row's expiry on every use. It is used by every
// request thread at once.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/check_bound.h"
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
  // `checks` (which must outlive the service) bounds the password checks in flight; without one
  // they are not bounded.
  explicit Service(store::Store& store, const base::Clock& clock = base::RealClock::Get(),
                   CheckBound* checks = nullptr);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Opens a session for an active user whose name matches exactly and whose password matches.
  // Errors: Unauthenticated "invalid credentials" for an unknown or inactive name or a wrong
  // password (the same text, and an unknown name costs one bcrypt comparison too); Internal for
  // a database or random-source failure, which is no evidence against the password and must
  // not count as a failed attempt; Unavailable kChecksBusy when the check found no slot (no
  // evidence either). `client_ip` is the address the login came from.
  base::Result<Session> Login(std::string_view username, std::string_view password,
                              std::string_view client_ip = "");

  // The password check of Login without opening a session, for the other services that take
  // the panel password (FTP). Same errors as Login.
  base::Result<Credentials> CheckPassword(std::string_view username, std::string_view password,
                                          std::string_view client_ip = "");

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

  // The bound on password checks given at construction, or null.
  CheckBound* checks() const { return checks_; }

  // One purge pass: deletes sessions whose expiry lies before the current second. Failures are
  // logged; the next pass tries again. Run by CleanupLoop.
  void PurgeExpiredSessions();

 private:
  // A session row as the last check read it, under the store's write generation of then.
  struct Checked {
    std::string user_id;
    std::string username;
    std::string role;
    base::Time expires_at;
    uint64_t generation = 0;
  };
  // At most this many rows are kept; a full table starts over.
  static constexpr size_t kCheckedMax = 4096;

  store::Store& store_;
  const base::Clock& clock_;
  CheckBound* const checks_;
  mutable std::shared_mutex checked_mu_;
  std::unordered_map<std::string, Checked> checked_;  // by token digest; under checked_mu_
};

}  // namespace vt::auth
