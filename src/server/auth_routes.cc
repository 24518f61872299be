// Login, logout, the current user and the password change of one's own account. Sessions,
// token digests and the lockout belong to the session service; these handlers fix the order of
// the checks, the limits, the cookies, the replies and the audit records.

#include <chrono>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "http/error_reply.h"
#include "http/request_body.h"
#include "http/send.h"
#include "server/chains.h"
#include "server/password_change.h"
#include "server/routes.h"
#include "server/server.h"
#include "shared/bcrypt.h"
#include "shared/validation.h"
#include "store/users.h"

namespace vt::server {
namespace {

// Both login paths are recorded under this one name, so an audit record does not tell
// /api/v1/login from /api/v1/auth/login; kLogoutResource does the same for logout.
constexpr std::string_view kLoginResource = "/api/v1/auth/login";
constexpr std::string_view kLogoutResource = "/api/v1/auth/logout";
constexpr std::string_view kAuthCookie = "auth_token";
constexpr std::string_view kCSRFCookie = "csrf_token";
// In seconds, the unit of Max-Age: 86400 is 24 hours.
constexpr int kCookieMaxAge = 86400;
// Client-chosen texts are cut to this many bytes before they enter an audit record.
constexpr size_t kAuditTextMax = 256;

// Cookies are Secure when the configuration says so, when there is no configuration, and
// whenever the request itself came over TLS.
bool SecureCookies(const Server& s, const http::Request& r) {
  const auto cfg = s.cfg();
  return r.tls || !cfg || cfg->cookie_secure;
}

// max_age 0 expires the cookie at once.
void SetSessionCookie(http::ResponseWriter& w, std::string_view name, std::string_view value,
                      bool http_only, bool secure, int max_age) {
  std::string c(name);
  c += '=';
  c += value;
  c += "; Path=/; Max-Age=";
  c += std::to_string(max_age);
  if (http_only) c += "; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Strict";
  w.header().Add("Set-Cookie", c);
}

// Shared by login and the current-user route, so both answer in one shape. The session's token and
// CSRF token are left out of the body; login hands them over as cookies.
base::Json WhoJSON(const auth::Session& session) {
  base::Json data = base::Json::object();
  data["user_id"] = session.user_id;
  data["username"] = session.username;
  data["role"] = session.role;
  return data;
}

base::Json StatusJSON(std::string_view status) {
  base::Json data = base::Json::object();
  data["status"] = status;
  return data;
}

// For refusals before a session exists, hence the empty user id. The name is client input and is
// cut here, so callers pass it whole.
void AuditLoginFailure(Server& s, std::string_view event, std::string_view username,
                       const std::string& ip, std::string_view detail) {
  if (!s.audit_logger) return;
  s.audit_logger->LogFailure(event, "", http::CutUTF8(username, kAuditTextMax), ip, kLoginResource,
                             detail, "http");
}

void HandleLogin(Server& s, http::ResponseWriter& w, http::Request& r) {
  // The public chain has no content type link, so the check is made here, ahead of the limiter: a
  // request refused for its type costs its address nothing.
  if (!HasJSONContentType(r)) {
    http::SendError(w, 415, "BAD_REQUEST", kWrongContentType);
    return;
  }
  const std::string ip = ClientIP(r);
  // Counted before the body is parsed, so malformed bodies use up the address's budget too. The
  // name is still unknown at this point and is recorded as empty.
  if (s.login_rate && !s.login_rate->Allow(ip)) {
    AuditLoginFailure(s, "login_rate_limit", "", ip, "rate limit exceeded");
    http::SendError(w, 429, "RATE_LIMITED", "too many login attempts, try again later");
    return;
  }
  std::string username, password;
  auto body = http::ParseObjectBody(r);
  if (!body || !http::ReadTextMember(*body, "username", &username) ||
      !http::ReadTextMember(*body, "password", &password)) {
    http::SendError(w, 400, "BAD_REQUEST", "invalid JSON");
    return;
  }
  // bcrypt takes in no more than 72 bytes, so longer input is refused instead of being compared by
  // its first part. This comes before BeginAttempt, so it adds nothing to the lockout.
  if (password.size() > shared::kBcryptMaxPasswordBytes) {
    http::SendError(w, 400, "BAD_REQUEST", "password exceeds 72 byte limit");
    return;
  }
  // The attempt is counted before the password is compared, so guesses sent at the same moment
  // meet the limit as guesses sent one by one do.
  std::optional<auth::AccountLockout::Attempt> attempt;
  if (s.account_lockout) attempt.emplace(s.account_lockout->BeginAttempt(username));
  if (attempt && !attempt->admitted()) {
    // duration_cast drops the fraction: 14 minutes 30 seconds are told as 14, and anything under a
    // minute as 0.
    const auto minutes =
        std::chrono::duration_cast<std::chrono::minutes>(attempt->locked_for()).count();
    AuditLoginFailure(s, "login", username, ip,
                      fmt::format("account locked, {} minutes remaining", minutes));
    http::SendError(
        w, 429, "ACCOUNT_LOCKED",
        fmt::format("account locked due to too many failed attempts, try again in {} minutes",
                    minutes));
    return;
  }
  auto session = s.auth.Login(username, password);
  if (!session) {
    const base::Error& err = session.error();
    if (!err.Is(base::ErrorCode::kUnauthenticated)) {
      // A store or random-source failure says nothing about the password: it is not counted
      // against the name, and the client is told the truth (a server fault).
      base::Logf("[auth] login failed: {}", err.message());
      // Written with Log because the result has to be "error"; AuditLoginFailure would record a
      // denial. The attempt is left with neither Fail nor Succeed called.
      if (s.audit_logger) {
        s.audit_logger->Log({.event = "login",
                             .username = http::CutUTF8(username, kAuditTextMax),
                             .client_ip = ip,
                             .resource = std::string(kLoginResource),
                             .result = "error",
                             .detail = "login failed: internal error",
                             .protocol = "http"});
      }
      http::SendError(w, 500, "INTERNAL_ERROR", "login failed");
      return;
    }
    if (attempt) attempt->Fail();
    AuditLoginFailure(s, "login", username, ip, "invalid credentials");
    http::SendError(w, 401, "UNAUTHORIZED", err.message());
    return;
  }
  // Drops the failures counted so far: nine wrong passwords, a right one and nine more wrong ones
  // do not lock the name.
  if (attempt) attempt->Succeed();
  const bool secure = SecureCookies(s, r);
  SetSessionCookie(w, kAuthCookie, session->token, true, secure, kCookieMaxAge);
  // Not HttpOnly, unlike the session cookie: a page script has to read this value to send it back
  // in X-CSRF-Token.
  SetSessionCookie(w, kCSRFCookie, session->csrf_token, false, secure, kCookieMaxAge);
  if (s.audit_logger) {
    s.audit_logger->LogSuccess("login", session->user_id, session->username, ip, kLoginResource,
                               "successful authentication", "http");
  }
  http::SendJSON(w, 200, WhoJSON(*session));
}

// Takes the token from the cookie alone; a session presented as a bearer header is left running.
void HandleLogout(Server& s, http::ResponseWriter& w, http::Request& r) {
  const std::string ip = ClientIP(r);
  const std::string token = r.Cookie(kAuthCookie);
  if (!token.empty()) {
    // Looked up first because the audit record needs the user id and name. A token that no longer
    // validates gets no record but still goes to InvalidateToken.
    auto session = s.auth.ValidateToken(token);
    if (session && s.audit_logger) {
      s.audit_logger->LogSuccess("logout", session->user_id, session->username, ip, kLogoutResource,
                                 "session terminated", "http");
    }
    // The cookies are cleared only once the session has really ended.
    if (auto ended = s.auth.InvalidateToken(token); !ended) {
      http::SendInternalError(w, "logout failed", ended.error());
      return;
    }
  }
  // Also reached without a cookie: logout then answers 200 and still expires both names.
  const bool secure = SecureCookies(s, r);
  SetSessionCookie(w, kAuthCookie, "", true, secure, 0);
  SetSessionCookie(w, kCSRFCookie, "", false, secure, 0);
  http::SendJSON(w, 200, StatusJSON("logged out"));
}

void HandleMe(Server&, http::ResponseWriter& w, http::Request& r) {
  const auto session = SessionFromContext(r.ctx);
  if (!session) {
    http::SendError(w, 401, "UNAUTHORIZED", "no session");
    return;
  }
  http::SendJSON(w, 200, WhoJSON(*session));
}

void HandleChangePassword(Server& s, http::ResponseWriter& w, http::Request& r) {
  const auto session = SessionFromContext(r.ctx);
  if (!session) {
    http::SendError(w, 401, "UNAUTHORIZED", "no session");
    return;
  }
  std::string old_password, new_password;
  auto body = http::ParseObjectBody(r);
  if (!body || !http::ReadTextMember(*body, "old_password", &old_password) ||
      !http::ReadTextMember(*body, "new_password", &new_password)) {
    http::SendError(w, 400, "BAD_REQUEST", "invalid JSON");
    return;
  }
  // The first rule that fails names the refusal. A member missing from the body arrives here as an
  // empty text, so {} is answered with "old_password is required".
  const char* refusal = nullptr;
  if (old_password.empty()) {
    refusal = "old_password is required";
  } else if (new_password.empty()) {
    refusal = "new_password is required";
  } else if (new_password == old_password) {
    refusal = "new password must be different";
  }
  if (refusal != nullptr) {
    http::SendError(w, 400, "BAD_REQUEST", refusal);
    return;
  }
  base::Status rule = CheckSettablePassword(new_password);
  if (rule) rule = shared::ValidatePassword(new_password);
  if (!rule) {
    http::SendError(w, 400, "BAD_REQUEST", rule.error().message());
    return;
  }
  // Both helpers answer a failure through w, so nothing more may be sent here. The || keeps the
  // order: nothing is stored until the old password is proved. As this comes after the input
  // checks, a malformed request does not spend a password attempt.
  if (!ProveCurrentPassword(s, w, r, session->user_id, old_password, /*active_only=*/true,
                            "invalid credentials") ||
      !StoreNewPassword(s, w, session->user_id, new_password)) {
    return;
  }
  // Done after the store, so sessions opened with the old password up to then end as well, the
  // caller's own included. When this step fails, the new password is already stored.
  if (auto revoked = s.auth.InvalidateUserSessions(session->user_id); !revoked) {
    http::SendInternalError(w, "failed to revoke sessions", revoked.error());
    return;
  }
  http::SendJSON(w, 200, StatusJSON("password changed"));
}

// Logins and password changes only ever carry a few short texts.
http::Handler Small(http::Handler h) {
  return http::LimitBody(http::kSmallBodyBytes, std::move(h));
}

}  // namespace

// Login, logout and password change each answer on two paths with the same handler. Logout is
// public, so a browser whose session has run out can still have its cookies cleared.
void RegisterAuthRoutes(Server& s, module::RouteRegistrar& routes) {
  routes.Add("POST /api/v1/login", ChainKind::kPublic, "", Small(BindHandler(s, HandleLogin)));
  routes.Add("POST /api/v1/auth/login", ChainKind::kPublic, "", Small(BindHandler(s, HandleLogin)));
  // No body limit: HandleLogout reads no body.
  routes.Add("POST /api/v1/logout", ChainKind::kPublic, "", BindHandler(s, HandleLogout));
  routes.Add("POST /api/v1/auth/logout", ChainKind::kPublic, "", BindHandler(s, HandleLogout));
  routes.Add("GET /api/v1/auth/me", ChainKind::kSessionOnly, "", BindHandler(s, HandleMe));
  routes.Add("POST /api/v1/change-password", ChainKind::kPasswordChange, "",
             Small(BindHandler(s, HandleChangePassword)));
  routes.Add("POST /api/v1/auth/change-password", ChainKind::kPasswordChange, "",
             Small(BindHandler(s, HandleChangePassword)));
}

}  // namespace vt::server
