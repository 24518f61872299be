// The strength rule of the panel password (POST /api/v1/settings/password, an endpoint of the
// settings area): the logged-in user changes the password of their own account after proving
// the current one; every session of the account ends and one audit record is written.
#pragma once

#include <string_view>

#include "base/result.h"

namespace vt::server {

// The shared password rules, at most 255 bytes, at most 72 bytes (bcrypt's limit, so no
// password is silently cut) and no NUL byte.
base::Status ValidatePasswordStrength(std::string_view password);

}  // namespace vt::server
