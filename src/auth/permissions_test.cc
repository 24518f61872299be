/*
 * Pins the role table from the outside: the size of each role's set, which names separate the
 * roles, and that callers cannot alter the shared table. Some tests go through
 * Session::Permissions, others call PermissionsForRole directly.
 */
#include "auth/permissions.h"

#include <gtest/gtest.h>

#include <string>

#include "auth/session.h"
#include "base/strings.h"

namespace vt::auth {
namespace {

TEST(PermissionsTest, RoleSizes) {
  struct Case {
    std::string role;
    size_t count;
  };
  // The table has 14 manage_ and 13 view_ rows: admin holds 27, operator 27 - 3 = 24, viewer 13.
  const Case cases[] = {
      {"admin", 27},
      {"operator", 24},
      {"viewer", 13},
      // Roles outside the table, the schema's column default and wrong letter case among them.
      {"user", 0},
      {"", 0},
      {"ADMIN", 0},
      {"Admin", 0},
      {"admin ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    Session s;
    s.role = c.role;
    const PermissionSet perms = s.Permissions();
    EXPECT_EQ(perms.size(), c.count);
    for (const auto& [name, granted] : perms) EXPECT_TRUE(granted) << name;
  }
}

TEST(PermissionsTest, OperatorLacksOnlyUserSettingsAndDockerManagement) {
  const PermissionSet admin = PermissionsForRole("admin");
  const PermissionSet op = PermissionsForRole("operator");
  EXPECT_TRUE(op.contains("manage_storage"));
  // This walks admin's names only, so an extra operator name would go unseen here; the count of 24
  // in RoleSizes rules that out.
  for (const auto& [name, granted] : admin) {
    const bool admin_only =
        name == "manage_users" || name == "manage_settings" || name == "manage_docker";
    EXPECT_EQ(op.contains(name), !admin_only) << name;
  }
}

TEST(PermissionsTest, ViewerHoldsExactlyTheViewPermissions) {
  const PermissionSet admin = PermissionsForRole("admin");
  const PermissionSet viewer = PermissionsForRole("viewer");
  for (const auto& [name, granted] : admin) {
    EXPECT_EQ(viewer.contains(name), base::StartsWith(name, "view_")) << name;
  }
  // The reverse direction catches a viewer name that admin lacks, which the loop above cannot see.
  for (const auto& [name, granted] : viewer) EXPECT_TRUE(admin.contains(name)) << name;
}

TEST(PermissionsTest, ReturnedSetIsTheCallersOwnCopy) {
  Session s;
  s.role = "viewer";
  PermissionSet mine = s.Permissions();
  // One name added and one removed leave 13 entries, so the size alone would not reveal a shared
  // set; the two contains checks do.
  mine["manage_users"] = true;
  mine.erase("view_system");
  const PermissionSet again = s.Permissions();
  EXPECT_EQ(again.size(), 13u);
  EXPECT_FALSE(again.contains("manage_users"));
  EXPECT_TRUE(again.contains("view_system"));
}

}  // namespace
}  // namespace vt::auth
