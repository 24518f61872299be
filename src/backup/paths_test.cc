/*
 * Runs tables of names through the two join functions and compares the path or the exact error
 * text, then checks a few names against IsBackupName. The paths are only worked out as text, so no
 * directory has to be set up.
 */
#include "backup/paths.h"

#include <gtest/gtest.h>

#include "testing/assert_ok.h"

namespace vt::backup {
namespace {

TEST(PathsTest, BackupNamesAndJoins) {
  struct Case {
    std::string name;
    std::string want;  // the path, or the error message
    bool ok;
  } cases[] = {
      {"morvek-backup-1.tar.gz", "/srv/b/morvek-backup-1.tar.gz", true},
      {"", "invalid backup name", false},
      {"/etc/passwd", "invalid backup name", false},
      {"a/b", "invalid backup name", false},
      {"..", "invalid path", false},
      {".", "invalid path", false},
  };
  // ".." and "." hold no slash, so they pass SafeBackupPath's own check and are refused by
  // SafeJoinInside, which is why their message differs from that of "a/b".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = SafeBackupPath("/srv/b", c.name);
    ASSERT_EQ(p.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *p : p.error().message(), c.want);
  }
}

TEST(PathsTest, EntryNamesStayInside) {
  struct Case {
    std::string rel;
    std::string want;  // "" when refused
  } cases[] = {
      {"database/database.sql", "/x/dir/database/database.sql"},
      {"data\\mail\\a.txt", "/x/dir/data/mail/a.txt"},
      {"data/./a/../b", "/x/dir/data/b"},
      {"data//mail/sub/", "/x/dir/data/mail/sub"},
      {"./data", "/x/dir/data"},
      {"data/..", ""},
      {"./", ""},
      {"../etc/passwd", ""},
      {"/etc/passwd", ""},
      {"data/../../x", ""},
      {"..\\x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // The trailing slash on the base must not show in the result: "./data" gives "/x/dir/data".
    auto p = SafeJoinInside("/x/dir/", c.rel);
    if (c.want.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), "invalid path");
    } else {
      ASSERT_OK(p);
      EXPECT_EQ(*p, c.want);
    }
  }
  EXPECT_TRUE(IsBackupName("morvek-backup-20261216-001500.tar.gz"));
  // The ending is ".tar" here, not ".tar.gz".
  EXPECT_FALSE(IsBackupName("morvek-backup-.tar"));
  EXPECT_FALSE(IsBackupName("other.tar.gz"));
}

}  // namespace
}  // namespace vt::backup
