// The fixed role table: each role ("admin", "operator", "viewer") grants a fixed set of named
// permissions ("view_<area>" and "manage_<area>"). The table is built once, before any request,
// and is only read afterwards, so lookups take no lock. Every lookup returns the caller's own copy.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vt::auth {

inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleOperator = "operator";
inline constexpr std::string_view kRoleViewer = "viewer";

// Permission name -> true. Ordered, so it serialises with its keys in ascending byte order.
using PermissionSet = std::map<std::string, bool, std::less<>>;

// A fresh copy of the role's permission set; empty for a role the table does not hold (exact
// case: "Admin", "user" and "" hold nothing).
PermissionSet PermissionsForRole(std::string_view role);

}  // namespace vt::auth
