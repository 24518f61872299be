/*
 * Tests the path helpers, the guard, the tree operations that run beneath the base, and the
 * protected names. The fixture makes a base "site" and a sibling "outside" in a temporary
 * directory, so links that lead out have a real target. Lexical and naming rules are checked from
 * tables, with SCOPED_TRACE naming the input that failed. The tree tests plant or swap links on
 * disk, then check both the refusal and that files outside are still there.
 */
#include "files/guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "files/pathutil.h"
#include "files/tree.h"
#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::files {
namespace {

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

class GuardTest : public ::testing::Test {
 protected:
  GuardTest() : base_(tmp_.Join("site")), outside_(tmp_.Join("outside")), guard_(base_) {
    ::mkdir(base_.c_str(), 0750);
    ::mkdir(outside_.c_str(), 0750);
  }
  // Folds both outcomes into one string, so a table row can expect either a relative path or an
  // error message.
  std::string Resolve(const std::string& client) {
    auto r = guard_.Sanitize(client);
    if (!r) return "error: " + r.error().message();
    return r->rel;
  }

  // Members are initialized in this order: the paths need tmp_, and guard_ needs base_.
  testing::TempDir tmp_;
  std::string base_, outside_;
  PathGuard guard_;
};

TEST(PathUtilTest, CleanAndPieces) {
  struct Case {
    std::string in, clean, last, dir;
  } cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"docs//a.txt/", "docs/a.txt", "a.txt", "docs/a.txt"},
      {"/a/./b/../c", "/a/c", "c", "/a/b/.."},
      {"../x", "../x", "x", ".."},
      {"/../x", "/x", "x", "/.."},
      {"a/../..", "..", "..", "a/.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    EXPECT_EQ(LastPiece(c.in), c.last);
    // The dir column holds the text before the last slash and is cleaned before the comparison:
    // "/a/./b/../c" expects "/a/b/..", which becomes "/a". A trailing slash counts, so
    // "docs//a.txt/" has the directory "docs/a.txt" while its last piece is "a.txt".
    EXPECT_EQ(DirPart(c.in), CleanPath(c.dir));
  }
  EXPECT_TRUE(IsPathInside("/srv/site", "/srv/site"));
  EXPECT_TRUE(IsPathInside("/srv/site/a", "/srv/site"));
  // A shared text prefix is not enough; the base must end at a piece boundary.
  EXPECT_FALSE(IsPathInside("/srv/site2", "/srv/site"));
  EXPECT_FALSE(IsPathInside("/srv/SITE/a", "/srv/site"));
}

TEST_F(GuardTest, LexicalRules) {
  ::mkdir((base_ + "/docs").c_str(), 0750);
  // A ".." is refused just as a whole piece, so "..a/b" and "a.." pass, and a backslash is an
  // ordinary character. "a/../b" is refused although it would clean to a path inside the base.
  struct Case {
    std::string client, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "."},
      {"/docs/a.txt", "docs/a.txt"},
      {"docs//a.txt", "docs/a.txt"},
      {"a/../b", "error: access denied: path traversal not allowed"},
      {"/..", "error: access denied: path traversal not allowed"},
      {"..a/b", "..a/b"},
      {"a..", "a.."},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    EXPECT_EQ(Resolve(c.client), c.want);
  }
  auto r = guard_.Sanitize("/");
  ASSERT_OK(r);
  EXPECT_EQ(r->ReplyPath(), "/.");
}

TEST_F(GuardTest, LinksAreJudgedByWhereTheyLead) {
  // "out/new/file.txt" does not exist, so the guard climbs to "out" and resolves that; the missing
  // rest cannot hide where the link leads.
  ASSERT_EQ(::symlink(outside_.c_str(), (base_ + "/out").c_str()), 0);
  ::mkdir((base_ + "/releases").c_str(), 0750);
  ::mkdir((base_ + "/releases/current").c_str(), 0750);
  // A link that stays inside is allowed, and the result names its target: "site/index.html"
  // becomes "releases/current/index.html".
  ASSERT_EQ(::symlink("releases/current", (base_ + "/site").c_str()), 0);
  // A link to /srv/SITE-like spelling: a different directory on a case-sensitive system.
  const std::string upper = tmp_.Join("SITE");
  ::mkdir(upper.c_str(), 0750);
  ASSERT_EQ(::symlink(upper.c_str(), (base_ + "/case").c_str()), 0);
  const std::string escapes = "error: access denied: path escapes base directory";
  struct Case {
    std::string client, want;
  } cases[] = {
      {"out", escapes},
      {"out/", escapes},
      {"out/x.txt", escapes},
      {"out/new/file.txt", escapes},
      {"case/x", escapes},
      {"site/index.html", "releases/current/index.html"},
      {"site", "releases/current"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    EXPECT_EQ(Resolve(c.client), c.want);
  }
}

// The climb passes "there", "yet" and "not" up to the temporary directory, then adds the missing
// pieces back. The equality on abs holds when the temporary directory's own path has no links.
TEST_F(GuardTest, MissingBaseIsJudgedByItsAbsoluteForm) {
  PathGuard missing(tmp_.Join("not/yet/there"));
  auto r = missing.Sanitize("/a/b.txt");
  ASSERT_OK(r);
  EXPECT_EQ(r->rel, "a/b.txt");
  EXPECT_EQ(r->abs, tmp_.Join("not/yet/there/a/b.txt"));
}

// The guard and the open are two steps: a directory swapped for a link to the outside after
// the check must not be followed when the operation opens its path beneath the base.
TEST_F(GuardTest, LinkSwappedInAfterTheCheckIsNotFollowed) {
  ::mkdir((base_ + "/dir").c_str(), 0750);
  Touch(base_ + "/dir/file.txt");
  // The same file name exists on both sides, so an open that followed the swapped link would
  // succeed and fail the test.
  Touch(outside_ + "/file.txt");
  auto r = guard_.Sanitize("dir/file.txt");
  ASSERT_OK(r);
  auto tree = Tree::Open(r->base, false);
  ASSERT_OK(tree);
  // Opening once before the swap shows that the later refusal comes from the link and not from a
  // bad path.
  ASSERT_OK(tree->OpenAt(r->rel, O_RDONLY));

  ASSERT_EQ(::rename((base_ + "/dir").c_str(), (base_ + "/dir.old").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), (base_ + "/dir").c_str()), 0);
  auto opened = tree->OpenAt(r->rel, O_RDONLY);
  ASSERT_FALSE(opened.has_value());
  // With O_CREAT and O_TRUNC a followed link would empty the outside file, so writing is checked
  // apart from reading.
  EXPECT_FALSE(tree->OpenAt(r->rel, O_WRONLY | O_CREAT | O_TRUNC, 0640).has_value());
  EXPECT_FALSE(tree->Stat("dir").has_value());
  // A relative link that climbs out is refused as well, and so is a /proc magic link.
  ASSERT_EQ(::symlink("../outside", (base_ + "/up").c_str()), 0);
  EXPECT_FALSE(tree->OpenAt("up/file.txt", O_RDONLY).has_value());
  ASSERT_EQ(::symlink("/proc/self/root", (base_ + "/proc").c_str()), 0);
  EXPECT_FALSE(tree->OpenAt("proc/etc/passwd", O_RDONLY).has_value());
  // The link itself can still be removed without touching where it leads.
  ASSERT_OK(tree->RemoveAll("dir"));
  struct stat st;
  // stat on the outside file shows that RemoveAll took away the link without descending into its
  // target.
  EXPECT_EQ(::stat((outside_ + "/file.txt").c_str(), &st), 0);
}

TEST_F(GuardTest, MakeDirsAndRemoveAllStayBeneath) {
  auto tree = Tree::Open(base_, false);
  ASSERT_OK(tree);
  std::vector<std::string> created;
  ASSERT_OK(tree->MakeDirs("a/b/c", 0750, &created));
  // The list holds each directory made by the call, parents before children.
  EXPECT_EQ(created, (std::vector<std::string>{"a", "a/b", "a/b/c"}));
  // The link sits inside the tree that is removed below, so the removal meets it while descending.
  ASSERT_EQ(::symlink(outside_.c_str(), (base_ + "/a/b/c/out").c_str()), 0);
  Touch(outside_ + "/keep.txt");
  EXPECT_FALSE(tree->MakeDirs("a/b/c/out/x", 0750).has_value());
  ASSERT_OK(tree->RemoveAll("a"));
  struct stat st;
  // lstat fails once the name itself is gone, whatever it was.
  EXPECT_NE(::lstat((base_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(::stat((outside_ + "/keep.txt").c_str(), &st), 0);
}

TEST(ProtectedPathTest, NamesAtTheTopAndKeySuffixes) {
  // The rows cover letter case, names below a protected directory, and suffixes at depth. "etc2"
  // and "config.json.bak" merely begin with a protected name, "site/etc" is not at the top, and
  // "." is the base itself.
  struct Case {
    std::string rel;
    bool want;
  } cases[] = {
      {"etc", true},
      {"ETC", true},
      {"etc/hosts", true},
      {".ENV", true},
      {"Certs/x", true},
      {"certs/site/a.crt", true},
      {"vantrell.db-wal", true},
      {"keys/server.Key", true},
      {"a/b/server.PEM", true},
      {"etc2", false},
      {".env.local", false},
      {"site/.env", false},
      {"site/etc", false},
      {"config.json.bak", false},
      {".", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(IsProtectedPath(c.rel), c.want);
  }
}

}  // namespace
}  // namespace vt::files
