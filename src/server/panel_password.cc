/*
 * Changes the password of the logged-in user through a fixed sequence of checks, each of which
 * answers and returns on failure. The body and the new password are judged first, then the
 * session, the attempt limiter and the stored hash. The account's sessions are ended and the audit
 * record is written after the new hash is stored, so an earlier failure touches neither.
 */
#include "server/panel_password.h"

#include <nlohmann/json.hpp>
#include <string>

#include "http/send.h"
#include "server/chains.h"
#include "server/http_audit.h"
#include "server/request_body.h"
#include "server/server.h"
#include "shared/bcrypt.h"
#include "shared/validation.h"
#include "store/users.h"

namespace vt::server {

// The first failing rule supplies the message: an otherwise acceptable password of 256 bytes is
// refused by the length test here, while one of 100 bytes passes it and is refused by
// CheckSettablePassword.
base::Status ValidatePasswordStrength(std::string_view password) {
  VT_TRY(shared::ValidatePassword(password));
  if (password.size() >= 256) {
    return base::InvalidArgument("password exceeds maximum length of 255 characters");
  }
  return CheckSettablePassword(password);
}

void HandleChangePanelPassword(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::string old_password, new_password;
  auto body = ParseObjectBody(r);
  // An absent member leaves its string empty: a missing new password then fails the strength rule
  // with 400, a missing current one fails the comparison with 401.
  if (!body || !ReadTextMember(*body, "old_password", &old_password) ||
      !ReadTextMember(*body, "new_password", &new_password)) {
    http::SendError(w, 400, "BAD_REQUEST", "invalid request body");
    return;
  }
  if (auto st = ValidatePasswordStrength(new_password); !st) {
    http::SendError(w, 400, "BAD_REQUEST", st.error().message());
    return;
  }
  const auto session = SessionFromContext(r.ctx);
  if (!session) {
    http::SendError(w, 401, "UNAUTHORIZED", "not authenticated");
    return;
  }
  // Proving the current password spends one login attempt of the address (see login).
  if (s.login_rate && !s.login_rate->Allow(ClientIP(r))) {
    http::SendError(w, 429, "RATE_LIMITED", "too many password attempts, try again later");
    return;
  }
  std::string hash;
  auto read = s.store.QueryRow("SELECT password_hash FROM users WHERE id = ?", {session->user_id},
                               [&](store::Row& row) {
                                 hash = row.Text(0);
                                 return row.status();
                               });
  // A failed read gets the same answer as a wrong password, so the reply does not tell the two
  // apart.
  if (!read || !shared::BcryptCompare(hash, old_password)) {
    http::SendError(w, 401, "UNAUTHORIZED", "invalid current password");
    return;
  }
  auto new_hash = shared::HashPassword(new_password);
  if (!new_hash) {
    http::SendError(w, 500, "INTERNAL_ERROR", "failed to hash password");
    return;
  }
  if (!store::UpdateUserPassword(s.store, session->user_id, *new_hash)) {
    http::SendError(w, 500, "INTERNAL_ERROR", "failed to update password");
    return;
  }
  (void)s.auth.InvalidateUserSessions(session->user_id);
  LogHTTPAudit(s, r, "password_change", "panel:user:" + session->user_id, "ok",
               "panel password changed");
  base::Json data = base::Json::object();
  data["status"] = "password_updated";
  http::SendJSON(w, 200, data);
}

}  // namespace vt::server
