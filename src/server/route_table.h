// RouteTable: the routes of the control API as data (pattern, chain, permission or role), kept
// beside the router they are registered on, so tests can walk every route. Built once by the
// server's constructor and read-only afterwards; safe to read from any thread after that.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace vt::server {

// The seven chains, outermost check first:
//   kPublic          security headers, request id, caught failure, slow-request log
//   kSessionOnly     session
//   kPasswordChange  JSON content type, session + CSRF
//   kViewer          session, permission
//   kMutation        rate limit, session + CSRF, permission
//   kMutationJSON    JSON content type, rate limit, session + CSRF, permission
//   kAdminOnly       session, role "admin"
enum class ChainKind {
  kPublic,
  kSessionOnly,
  kPasswordChange,
  kViewer,
  kMutation,
  kMutationJSON,
  kAdminOnly
};

std::string_view ChainName(ChainKind kind);

struct RouteInfo {
  std::string pattern;     // "GET /api/v1/users/{id}"
  ChainKind chain;
  std::string permission;  // the permission of viewer and mutation chains; "admin" for admin-only
};

}  // namespace vt::server
