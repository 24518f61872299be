// The panel password (POST /api/v1/settings/password, a route of the settings part): the
// logged-in user changes the password of their own account after proving the current one; every
// session of the account ends and one audit record is written. Holds references to the session
// service and the audit sink, which outlive it; keeps no state and may be used from any thread.
#pragma once

#include <string_view>

#include "accounts/password_change.h"
#include "auth/service.h"
#include "base/result.h"
#include "http/request.h"
#include "module/audit.h"

namespace vt::accounts {

class PanelPassword {
 public:
  PanelPassword(auth::Service& auth, OwnPassword passwords, module::AuditSink& audit)
      : auth_(auth), passwords_(passwords), audit_(audit) {}

  // Body {"old_password", "new_password"}; 200 {"status": "password_updated"}.
  void Change(http::ResponseWriter& w, http::Request& r) const;

 private:
  auth::Service& auth_;
  const OwnPassword passwords_;
  module::AuditSink& audit_;
};

// The strength rule of the panel password: the shared password rules, at most 255 bytes, at
// most 72 bytes (bcrypt's limit, so no password is silently cut) and no NUL byte.
base::Status ValidatePasswordStrength(std::string_view password);

}  // namespace vt::accounts
