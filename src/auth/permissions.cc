/*
 * Expands one grant table into a permission set for each role and hands out copies by role name.
 * Table() walks the grants a single time, on the first call, and PermissionsForRole picks a set
 * from the result. A permission is therefore changed in one place, its row in kGrants.
 */
#include "auth/permissions.h"

#include <array>

namespace vt::auth {
namespace {

// A row whose three flags were false would land in no set. The array's size is fixed, so a 28th
// row does not compile until the 27 is raised.
struct Grant {
  std::string_view permission;
  bool admin, operator_, viewer;
};

// Which roles hold each permission. Operators lack only user, settings and Docker management;
// viewers hold exactly the view_ permissions.
constexpr std::array<Grant, 27> kGrants{{
    {"manage_services", true, true, false}, {"manage_projects", true, true, false},
    {"manage_domains", true, true, false},  {"manage_files", true, true, false},
    {"manage_cron", true, true, false},     {"manage_email", true, true, false},
    {"manage_ftp", true, true, false},      {"manage_databases", true, true, false},
    {"manage_stacks", true, true, false},   {"manage_backups", true, true, false},
    {"manage_users", true, false, false},   {"manage_settings", true, false, false},
    {"manage_docker", true, false, false},  {"manage_storage", true, true, false},
    {"view_services", true, true, true},    {"view_projects", true, true, true},
    {"view_domains", true, true, true},     {"view_files", true, true, true},
    {"view_cron", true, true, true},        {"view_email", true, true, true},
    {"view_ftp", true, true, true},         {"view_databases", true, true, true},
    {"view_stacks", true, true, true},      {"view_backups", true, true, true},
    {"view_system", true, true, true},      {"view_docker", true, true, true},
    {"view_storage", true, true, true},
}};

struct RoleTable {
  PermissionSet admin, operator_, viewer;
};

// The language runs a static local's initialiser once even when several threads arrive together,
// so this needs no mutex.
const RoleTable& Table() {
  // Built on first use (before the server serves requests) and never changed afterwards.
  static const RoleTable table = [] {
    RoleTable t;
    for (const Grant& g : kGrants) {
      // Only granted names are stored, so a missing key means "not granted" and no value is false.
      // For example, view_cron goes into three sets and manage_users into the admin set alone.
      if (g.admin) t.admin.emplace(g.permission, true);
      if (g.operator_) t.operator_.emplace(g.permission, true);
      if (g.viewer) t.viewer.emplace(g.permission, true);
    }
    return t;
  }();
  return table;
}

}  // namespace

PermissionSet PermissionsForRole(std::string_view role) {
  const RoleTable& t = Table();
  if (role == kRoleAdmin) return t.admin;
  if (role == kRoleOperator) return t.operator_;
  if (role == kRoleViewer) return t.viewer;
  return {};
}

}  // namespace vt::auth
