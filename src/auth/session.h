// Session: the result of a successful login or token check. It is a plain value owned by the
// caller; copy it freely between threads. The user name and role are those of the users row at
// the time of the check, so a role change or deactivation shows on the next check.
#pragma once

#include <string>

#include "auth/permissions.h"
#include "base/time.h"

namespace vt::auth {

struct Session {
  std::string token;  // the session token, 64 lower-case hex digits
  std::string user_id;
  std::string username;    // as stored in the users row
  std::string role;        // as stored; a role outside the role table holds no permission
  std::string csrf_token;  // filled only by Login
  base::Time expires_at;   // 24 hours after the login

  // A fresh copy of the role's permission set; changing it changes nothing else.
  PermissionSet Permissions() const { return PermissionsForRole(role); }
};

}  // namespace vt::auth
