// The panel password endpoint: the logged-in user changes the password of their own account
// after proving the current one; every session of the account ends and one audit record is
// written. Stateless; runs on any request thread.
#pragma once

#include <string_view>

#include "base/result.h"
#include "http/request.h"

namespace vt::server {

class Server;

// The strength rule of the panel password: the shared password rules, at most 255 bytes, at
// most 72 bytes (bcrypt's limit, so no password is silently cut) and no NUL byte.
base::Status ValidatePasswordStrength(std::string_view password);

// POST /api/v1/settings/password (JSON mutation chain, manage_settings). Body
// {"old_password", "new_password"}; 200 {"status": "password_updated"}.
void HandleChangePanelPassword(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace vt::server
