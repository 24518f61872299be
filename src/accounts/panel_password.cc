/*
 * Changes the signed-in user's panel password. The new password is checked first, then the
 * session, then the current password; only once the new hash is stored come the audit record and
 * the end of the account's sessions. A step that fails sends its own reply and ends the request.
 */
#include "accounts/panel_password.h"

#include <nlohmann/json.hpp>
#include <string>

#include "http/error_reply.h"
#include "http/request_body.h"
#include "http/send.h"
#include "module/caller.h"
#include "text/validation.h"

namespace vt::accounts {

// The first broken rule gives the message. Of texts that pass the shared rules, one of 300 bytes
// meets the 255 limit, while one of 100 bytes passes it and is refused by the 72-byte check.
base::Status ValidatePasswordStrength(std::string_view password) {
  VT_TRY(text::ValidatePassword(password));
  if (password.size() >= 256) {
    return base::InvalidArgument("password exceeds maximum length of 255 characters");
  }
  return CheckSettablePassword(password);
}

void PanelPassword::Change(http::ResponseWriter& w, http::Request& r) const {
  std::string old_password, new_password;
  auto body = http::ParseObjectBody(r);
  if (!body || !http::ReadTextMember(*body, "old_password", &old_password) ||
      !http::ReadTextMember(*body, "new_password", &new_password)) {
    http::SendError(w, 400, "BAD_REQUEST", "invalid request body");
    return;
  }
  // Comes before ProveCurrent, so a refused new password spends no login attempt.
  if (auto st = ValidatePasswordStrength(new_password); !st) {
    http::SendError(w, 400, "BAD_REQUEST", st.error().message());
    return;
  }
  const auto session = module::SessionFromContext(r.ctx);
  if (!session) {
    http::SendError(w, 401, "UNAUTHORIZED", "not authenticated");
    return;
  }
  if (!passwords_.ProveCurrent(w, r, session->user_id, old_password, /*active_only=*/false,
                               "invalid current password") ||
      !passwords_.StoreNew(w, session->user_id, new_password)) {
    return;
  }
  audit_.Record(r, "password_change", "panel:user:" + session->user_id, "ok",
                "panel password changed");
  // A failure here answers 500 although the new password is already stored and recorded.
  if (auto revoked = auth_.InvalidateUserSessions(session->user_id); !revoked) {
    http::SendInternalError(w, "failed to revoke sessions", revoked.error());
    return;
  }
  base::Json data = base::Json::object();
  data["status"] = "password_updated";
  http::SendJSON(w, 200, data);
}

}  // namespace vt::accounts
