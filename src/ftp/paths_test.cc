/*
 * Checks path mapping against a real directory tree with links, and the text formatters and
 * argument parsers against tables of inputs and expected results. The chroot fixture builds its
 * tree afresh for each test; the other tests need no files. Each table loop sets a trace, so a
 * failure names the case that caused it.
 */
#include "ftp/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "testing/assert_ok.h"
#include "testing/temp_dir.h"
#include "testing/time_zone.h"

namespace vt::ftp {
namespace {

void Touch(const std::string& path, size_t size) { std::ofstream(path) << std::string(size, 'x'); }

// A root with a directory, a file and links that lead inside and outside it.
class ChrootTest : public ::testing::Test {
 protected:
  // The asserts are fatal, so a tree that could not be built stops the test before its body
  // compares paths.
  void SetUp() override {
    ASSERT_EQ(::mkdir(root_.c_str(), 0750), 0);
    ASSERT_EQ(::mkdir((root_ + "/docs").c_str(), 0750), 0);
    // A sibling of the root, not a child. On a file system that ignores letter case this call
    // fails, since "root" exists already.
    ASSERT_EQ(::mkdir(dir_.Join("Root").c_str(), 0750), 0);
    Touch(root_ + "/docs/a.txt", 3);
    ASSERT_EQ(::symlink("/etc", (root_ + "/etc").c_str()), 0);
    ASSERT_EQ(::symlink("docs", (root_ + "/in").c_str()), 0);
    // Differs from the root's path only in letter case: outside.
    ASSERT_EQ(::symlink(dir_.Join("Root").c_str(), (root_ + "/case").c_str()), 0);
  }
  // Declared before `root_`, whose initializer calls it; members are built in this order.
  testing::TempDir dir_;
  const std::string root_ = dir_.Join("root");
};

// Covers names that exist, names that do not yet, and links of both kinds. The expected paths are
// built from `root_` as it stands, while the results come back resolved, so the temporary
// directory's own path must hold no links.
TEST_F(ChrootTest, ClientPathsStayInsideTheRoot) {
  struct Case {
    const char* cwd;
    const char* arg;
    std::string want;
    bool inside;
  };
  const Case cases[] = {
      {"/", "../../..", root_, true},
      {"/docs", "", root_ + "/docs", true},
      {"/docs", "a.txt", root_ + "/docs/a.txt", true},
      {"/docs", "/docs/../docs/./a.txt", root_ + "/docs/a.txt", true},
      {"/", "docs//a.txt", root_ + "/docs/a.txt", true},
      {"/", "missing", root_ + "/missing", true},  // a new name in an existing directory
      {"/", "missing/deeper", root_, false},       // its parent does not exist
      {"/", "etc", root_, false},                  // a link out of the root
      {"/", "etc/passwd", root_, false},
      {"/", "in/a.txt", root_ + "/docs/a.txt", true},  // a link inside is followed
      {"/", "case", root_, false},
      {"/docs", "../../../etc/passwd", root_, false},  // ".." never climbs above "/"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cwd) + " + " + c.arg);
    const Mapped m = ResolveChrootPath(c.cwd, c.arg, root_);
    // Checked for refused cases too: they must yield the root itself, not the outside path that
    // was reached.
    EXPECT_EQ(m.path, c.want);
    EXPECT_EQ(m.inside, c.inside);
  }
  // ../../.. from the root is the root itself, mapped inside.
  EXPECT_EQ(ToChrootPath(ResolveChrootPath("/", "../../..", root_).path, root_), "/");
}

TEST(PathTextTest, CleanAndShow) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "/..a" is an ordinary name that merely begins with two dots, so it must survive cleaning.
  for (const Case& c : {Case{"/", "/"}, Case{"/a/../..", "/"}, Case{"//a//b/", "/a/b"},
                        Case{"/a/./b/../c", "/a/c"}, Case{"/..a", "/..a"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanRooted(c.in), c.want);
  }
  // The root shows as "/", a path below it loses the root's text, and "bobby" shares the letters
  // of "bob" without a separator after them, so it counts as outside and also shows as "/".
  EXPECT_EQ(ToChrootPath("/srv/ftp/bob", "/srv/ftp/bob"), "/");
  EXPECT_EQ(ToChrootPath("/srv/ftp/bob/x/y", "/srv/ftp/bob"), "/x/y");
  EXPECT_EQ(ToChrootPath("/srv/ftp/bobby", "/srv/ftp/bob"), "/");
  EXPECT_EQ(QuotePath("/a\"b"), "\"/a\"\"b\"");
}

TEST(FormatTest, PermissionsAndListLines) {
  struct Case {
    mode_t mode;
    const char* want;
  };
  // A symbolic link gets "-" as its type, since only directories are marked, and the setuid bit of
  // 04755 leaves the owner's "x" as it is.
  for (const Case& c : {Case{S_IFREG | 0644, "-rw-r--r--"}, Case{S_IFDIR | 0755, "drwxr-xr-x"},
                        Case{S_IFREG | 0600, "-rw-------"}, Case{S_IFLNK | 0777, "-rwxrwxrwx"},
                        Case{S_IFREG | 04755, "-rwxr-xr-x"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatPerms(c.mode), c.want);
  }
  // List lines use local time, so the zone is pinned; otherwise the expected hour would depend on
  // the machine.
  testing::ScopedTimeZone zone("Europe/Berlin");
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_size = 123456789;
  st.st_mtime = 1700000000;  // 2023-11-14 22:13:20 UTC, 23:13 in Berlin
  // Nine digits overrun the size column's minimum of eight; the line grows and no digit is cut.
  EXPECT_EQ(FormatListLine(st, "big.bin"),
            "-rw-r--r--   1 ftp      ftp      123456789 Nov 14 23:13 big.bin\r\n");
  st.st_mode = S_IFDIR | 0750;
  st.st_size = 4096;
  EXPECT_EQ(FormatListLine(st, "docs"),
            "drwxr-x---   1 ftp      ftp          4096 Nov 14 23:13 docs/\r\n");
  // Still under the Berlin zone, yet the hour is 22 and not 23, which shows that this text ignores
  // the local zone.
  EXPECT_EQ(FormatMDTM(1700000000), "20231114221320");
}

TEST(ArgumentTest, RestOffsets) {
  struct Case {
    const char* arg;
    std::optional<int64_t> want;
  };
  // Digits only, within a signed 64-bit integer: a resuming client names a byte position, and
  // anything else read as one (1e3 as 1) would put bytes where the client does not expect them.
  for (const Case& c :
       {Case{"100", 100}, Case{"0", 0}, Case{"007", 7}, Case{"9223372036854775807", INT64_MAX},
        Case{"9223372036854775808", std::nullopt}, Case{"99999999999999999999", std::nullopt},
        Case{"1e3", std::nullopt}, Case{"100abc", std::nullopt}, Case{"10 20", std::nullopt},
        Case{"-5", std::nullopt}, Case{"+7", std::nullopt}, Case{"0x10", std::nullopt},
        Case{"abc", std::nullopt}, Case{"", std::nullopt}, Case{"-", std::nullopt}}) {
    SCOPED_TRACE(c.arg);
    // Compares optionals, so an offset of 0 stays distinct from a refusal: "0" must give a value
    // and "" none.
    EXPECT_EQ(ParseRestOffset(c.arg), c.want);
  }
}

// Accepted ports check the byte order, with 4 * 256 + 1 = 1025 and 0 * 256 + 21 = 21. The refusals
// tell a wrong number of parts (five or seven) from a bad port byte (above 255, not a digit, or
// empty).
TEST(ArgumentTest, PortTargets) {
  struct Case {
    const char* arg;
    const char* host;  // null: refused with `error`
    int port;
    const char* error;
  };
  const Case cases[] = {
      {"10,0,0,5,4,1", "10.0.0.5", 1025, nullptr},
      {"127,0,0,1,0,21", "127.0.0.1", 21, nullptr},
      {"10,0,0,5,256,1", nullptr, 0, "Invalid port in PORT command"},
      {"10,0,0,5,x,1", nullptr, 0, "Invalid port in PORT command"},
      {"10,0,0,5,,1", nullptr, 0, "Invalid port in PORT command"},
      {"10,0,0,5,4", nullptr, 0, "Syntax error in PORT command"},
      {"10,0,0,5,4,1,2", nullptr, 0, "Syntax error in PORT command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    auto got = ParsePortArg(c.arg);
    // A refused case ends here, because there is no target to read after it.
    if (c.host == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

}  // namespace
}  // namespace vt::ftp
