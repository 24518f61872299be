#include "accounts/auth_routes.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/config.h"
#include "crypto/bcrypt.h"
#include "http/error_reply.h"
#include "http/request_body.h"
#include "http/send.h"
#include "module/caller.h"
#include "store/users.h"
#include "text/validation.h"

namespace vt::accounts {
namespace {

constexpr std::string_view kLoginResource = "/api/v1/auth/login";
constexpr std::string_view kLogoutResource = "/api/v1/auth/logout";
constexpr std::string_view kAuthCookie = "auth_token";
constexpr std::string_view kCSRFCookie = "csrf_token";
constexpr int kCookieMaxAge = 86400;
// Client-chosen texts are cut to this many bytes before they enter an audit record.
constexpr size_t kAuditTextMax = 256;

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

base::Json WhoJSON(const auth::Session& session) {
  base::Json data = base::Json::object();
  data["user_id"] = session.user_id;
  data["username"] = session.username;
  data["role"] = session.role;
  return data;
}

// True when `password` is the one the node generated for the first administrator and still
// keeps in its file in the data directory: the page then asks for a new one. The texts are
// compared in a time that does not depend on where they differ.
bool IsGeneratedPassword(const config::Config* cfg, std::string_view password) {
  if (cfg == nullptr || cfg->data_dir.empty() || password.empty()) return false;
  auto text = base::ReadFile(cfg->data_dir + "/" + std::string(config::kInitialPasswordFile));
  if (!text) return false;
  const std::string_view kept = base::TrimSpace(*text);
  if (kept.size() != password.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < kept.size(); ++i) diff |= kept[i] ^ password[i];
  return diff == 0;
}

base::Json StatusJSON(std::string_view status) {
  base::Json data = base::Json::object();
  data["status"] = status;
  return data;
}

// Password changes only ever carry a few short texts.
http::Handler Small(http::Handler h) {
  return http::LimitBody(http::kSmallBodyBytes, std::move(h));
}

}  // namespace

AuthPart::AuthPart(auth::Service& auth, audit::AuditLogger* audit_log,
                   base::RateLimiter& login_rate, auth::AccountLockout& lockout,
                   OwnPassword passwords, module::ConfigSnapshot cfg)
    : auth_(auth),
      audit_log_(audit_log),
      login_rate_(login_rate),
      lockout_(lockout),
      passwords_(passwords),
      cfg_(std::move(cfg)) {}

void AuthPart::RegisterRoutes(module::RouteRegistrar& routes) {
  const http::Handler login =
      http::LimitBody(http::kLoginBodyBytes, module::Method(this, &AuthPart::Login));
  const http::Handler logout =
      http::LimitBody(http::kEmptyBodyBytes, module::Method(this, &AuthPart::Logout));
  const http::Handler change = Small(module::Method(this, &AuthPart::ChangePassword));
  routes.Add("POST /api/v1/login", module::ChainKind::kPublic, "", login);
  routes.Add("POST /api/v1/auth/login", module::ChainKind::kPublic, "", login);
  routes.Add("POST /api/v1/logout", module::ChainKind::kPublic, "", logout);
  routes.Add("POST /api/v1/auth/logout", module::ChainKind::kPublic, "", logout);
  routes.Add("GET /api/v1/auth/me", module::ChainKind::kSessionOnly, "",
             module::Method(this, &AuthPart::Me));
  routes.Add("POST /api/v1/change-password", module::ChainKind::kPasswordChange, "", change);
  routes.Add("POST /api/v1/auth/change-password", module::ChainKind::kPasswordChange, "", change);
}

// Cookies are Secure when the configuration says so, when there is no configuration, and
// whenever the request itself came over TLS.
bool AuthPart::SecureCookies(const http::Request& r) const {
  const auto cfg = cfg_();
  return r.tls || !cfg || cfg->cookie_secure;
}

void AuthPart::AuditLoginFailure(std::string_view event, std::string_view username,
                                 const std::string& ip, std::string_view detail) {
  if (audit_log_ == nullptr) return;
  audit_log_->LogFailure(event, "", http::CutUTF8(username, kAuditTextMax), ip, kLoginResource,
                         detail, "http");
}

void AuthPart::Login(http::ResponseWriter& w, http::Request& r) {
  if (!module::HasJSONContentType(r)) {
    http::SendError(w, 415, "BAD_REQUEST", module::kWrongContentType);
    return;
  }
  const std::string ip = module::ClientIP(r);
  if (!login_rate_.Allow(ip)) {
    AuditLoginFailure("login_rate_limit", "", ip, "rate limit exceeded");
    // Whole seconds, rounded up, so a client that waits that long is allowed.
    const auto wait = std::chrono::ceil<std::chrono::seconds>(login_rate_.RetryAfter(ip));
    w.header().Set("Retry-After", std::to_string(std::max<long long>(1, wait.count())));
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
  if (password.size() > crypto::kBcryptMaxPasswordBytes) {
    http::SendError(w, 400, "BAD_REQUEST", "password exceeds 72 byte limit");
    return;
  }
  // The attempt is counted before the password is compared, so guesses sent at the same moment
  // meet the limit as guesses sent one by one do.
  auth::AccountLockout::Attempt attempt = lockout_.BeginAttempt(username);
  if (!attempt.admitted()) {
    const auto minutes =
        std::chrono::duration_cast<std::chrono::minutes>(attempt.locked_for()).count();
    AuditLoginFailure("login", username, ip,
                      fmt::format("account locked, {} minutes remaining", minutes));
    http::SendError(
        w, 429, "ACCOUNT_LOCKED",
        fmt::format("account locked due to too many failed attempts, try again in {} minutes",
                    minutes));
    return;
  }
  auto session = auth_.Login(username, password, ip);
  if (!session) {
    const base::Error& err = session.error();
    if (err.Is(base::ErrorCode::kUnavailable) && err.message() == auth::kChecksBusy) {
      // Refused at once rather than queued behind the checks in flight; the attempt ends
      // uncounted, since it says nothing about the password.
      AuditLoginFailure("login", username, ip, "password checks busy");
      w.header().Set("Retry-After", "1");
      http::SendError(w, 503, "SERVER_BUSY", "server busy, try again later");
      return;
    }
    if (!err.Is(base::ErrorCode::kUnauthenticated)) {
      // A store or random-source failure says nothing about the password: it is not counted
      // against the name, and the client is told the truth (a server fault).
      if (audit_log_ != nullptr) {
        audit_log_->Log({.event = "login",
                         .username = http::CutUTF8(username, kAuditTextMax),
                         .client_ip = ip,
                         .resource = std::string(kLoginResource),
                         .result = "error",
                         .detail = "login failed: internal error",
                         .protocol = "http"});
      }
      http::SendInternalError(w, "login failed", err);
      return;
    }
    attempt.Fail();
    AuditLoginFailure("login", username, ip, "invalid credentials");
    http::SendError(w, 401, "UNAUTHORIZED", err.message());
    return;
  }
  attempt.Succeed();
  const bool secure = SecureCookies(r);
  SetSessionCookie(w, kAuthCookie, session->token, true, secure, kCookieMaxAge);
  SetSessionCookie(w, kCSRFCookie, session->csrf_token, false, secure, kCookieMaxAge);
  if (audit_log_ != nullptr) {
    audit_log_->LogSuccess("login", session->user_id, session->username, ip, kLoginResource,
                           "successful authentication", "http");
  }
  base::Json who = WhoJSON(*session);
  if (IsGeneratedPassword(cfg_().get(), password)) who["password_generated"] = true;
  http::SendJSON(w, 200, who);
}

void AuthPart::Logout(http::ResponseWriter& w, http::Request& r) {
  const std::string ip = module::ClientIP(r);
  const std::string token = r.Cookie(kAuthCookie);
  if (!token.empty()) {
    auto session = auth_.ValidateToken(token);
    if (session && audit_log_ != nullptr) {
      audit_log_->LogSuccess("logout", session->user_id, session->username, ip, kLogoutResource,
                             "session terminated", "http");
    }
    // The cookies are cleared only once the session has really ended.
    if (auto ended = auth_.InvalidateToken(token); !ended) {
      http::SendInternalError(w, "logout failed", ended.error());
      return;
    }
  }
  const bool secure = SecureCookies(r);
  SetSessionCookie(w, kAuthCookie, "", true, secure, 0);
  SetSessionCookie(w, kCSRFCookie, "", false, secure, 0);
  http::SendJSON(w, 200, StatusJSON("logged out"));
}

void AuthPart::Me(http::ResponseWriter& w, http::Request& r) {
  const auto session = module::SessionFromContext(r.ctx);
  if (!session) {
    http::SendError(w, 401, "UNAUTHORIZED", "no session");
    return;
  }
  http::SendJSON(w, 200, WhoJSON(*session));
}

void AuthPart::ChangePassword(http::ResponseWriter& w, http::Request& r) {
  const auto session = module::SessionFromContext(r.ctx);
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
  if (rule) rule = text::ValidatePassword(new_password);
  if (!rule) {
    http::SendError(w, 400, "BAD_REQUEST", rule.error().message());
    return;
  }
  if (!passwords_.ProveCurrent(w, r, session->user_id, old_password, /*active_only=*/true,
                               "invalid credentials") ||
      !passwords_.StoreNew(w, session->user_id, new_password)) {
    return;
  }
  if (auto revoked = auth_.InvalidateUserSessions(session->user_id); !revoked) {
    http::SendInternalError(w, "failed to revoke sessions", revoked.error());
    return;
  }
  http::SendJSON(w, 200, StatusJSON("password changed"));
}

}  // namespace vt::accounts
