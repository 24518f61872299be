// The authentication endpoints: login, logout, the current user and the password change of
// one's own account. Sessions, token digests and the lockout belong to the session service; the
// part fixes the order of the checks, the limits, the cookies, the replies and the audit
// records. Everything it takes by reference outlives it; its handlers run on any request thread.
#pragma once

#include <string>
#include <string_view>

#include "accounts/password_change.h"
#include "audit/logger.h"
#include "auth/lockout.h"
#include "auth/service.h"
#include "base/rate_limiter.h"
#include "module/live_config.h"
#include "module/part.h"

namespace vt::accounts {

class AuthPart final : public module::Part {
 public:
  // `audit_log` may be null (no records are written then); `cfg` decides whether cookies are
  // Secure.
  AuthPart(auth::Service& auth, audit::AuditLogger* audit_log, base::RateLimiter& login_rate,
           auth::AccountLockout& lockout, OwnPassword passwords, module::ConfigSnapshot cfg);

  std::string_view Name() const override { return "auth"; }
  void RegisterRoutes(module::RouteRegistrar& routes) override;

 private:
  void Login(http::ResponseWriter& w, http::Request& r);
  void Logout(http::ResponseWriter& w, http::Request& r);
  void Me(http::ResponseWriter& w, http::Request& r);
  void ChangePassword(http::ResponseWriter& w, http::Request& r);

  bool SecureCookies(const http::Request& r) const;
  void AuditLoginFailure(std::string_view event, std::string_view username, const std::string& ip,
                         std::string_view detail);

  auth::Service& auth_;
  audit::AuditLogger* const audit_log_;
  base::RateLimiter& login_rate_;
  auth::AccountLockout& lockout_;
  const OwnPassword passwords_;
  const module::ConfigSnapshot cfg_;
};

}  // namespace vt::accounts
