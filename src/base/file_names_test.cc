/*
 * Tests the control character check, the form of temporary names and the sweep. The sweep test
 * builds a real tree in a temporary directory, sets some files' times far back and then looks at
 * which names are left, so it covers name, age, depth and symbolic links together.
 */
#include "base/file_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/strings.h"
#include "testing/temp_dir.h"

namespace vt::base {
namespace {

TEST(FileNamesTest, ControlCharacters) {
  // The explicit length 3 keeps the NUL inside the string; a plain literal would end at it.
  for (const std::string& bad : {std::string("a\0b", 3), std::string("\x01"), std::string("a\tb"),
                                 std::string("x\n"), std::string("\x1f"), std::string("\x7f")}) {
    EXPECT_TRUE(HasControlChar(bad)) << base::Quote(bad);
  }
  for (const std::string ok : {"", "plain.txt", "caf\xc3\xa9", "a b", "~!@#$%^&*()"}) {
    EXPECT_FALSE(HasControlChar(ok)) << ok;
  }
}

TEST(TemporaryNameTest, NamesAreHiddenBoundedAndRecognised) {
  const std::string name = TemporaryName("report.pdf", "upload");
  EXPECT_EQ(name.rfind(".report.pdf.upload-", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string(".report.pdf.upload-").size() + 16);
  EXPECT_NE(TemporaryName("a", "tmp"), TemporaryName("a", "tmp"));
  // 255 bytes is the usual limit for one name on Linux, so a target of full length must be cut.
  EXPECT_LE(TemporaryName(std::string(255, 'n'), "extract").size(), 255u);

  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {name, true},
      {TemporaryName("x", "tmp"), true},
      {".x.tmp-0123456789abcdef", true},
      {"..tmp-0123456789abcdef", true},    // the temporary name of ""
      {"x.tmp-0123456789abcdef", false},   // not hidden
      {".x.tmp-0123456789abcdeF", false},  // not our digits
      {".x.tmp-0123456789abcde", false},   // too short
      {".x.other-0123456789abcdef", false},
      {".x.tmp0123456789abcdef", false},
      {"report.pdf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only two tags are passed, which is why the ".x.other-" case must fail despite its valid
    // digits.
    EXPECT_EQ(IsTemporaryName(c.name, {"tmp", "upload"}), c.want);
  }
}

TEST(SweepTemporariesTest, RemovesOnlyOldTemporaryFilesAndNeverFollowsLinks) {
  testing::TempDir dir;
  const std::string root = dir.Join("root");
  const std::string outside = dir.Join("outside");
  ASSERT_EQ(::mkdir(root.c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((root + "/a").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((root + "/a/b").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0750), 0);
  const std::string temp = ".f.tmp-0123456789abcdef";
  auto make = [](const std::string& path, bool old) {
    std::ofstream(path) << "x";
    if (old) {
      // 1000 seconds after the epoch, far older than the 24-hour cutoff used below.
      struct timespec times[2] = {{1000, 0}, {1000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
  };
  make(root + "/" + temp, true);
  make(root + "/a/b/" + temp, true);
  make(root + "/a/.g.tmp-fedcba9876543210", false);  // still being written, perhaps
  make(root + "/a/old.txt", true);                   // an ordinary old file
  make(outside + "/" + temp, true);
  // The old temporary in `outside` can be reached from the root only through this link, so its
  // survival shows that links are not followed.
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/link").c_str()), 0);

  const auto is_temp = [](std::string_view n) { return IsTemporaryName(n, {"tmp"}); };
  const Time cutoff = Time::Now() - kStaleTemporaryAge;
  // The two are the old ones in the root and in a/b.
  EXPECT_EQ(SweepTemporaries(root, is_temp, cutoff), 2);
  EXPECT_NE(::access((root + "/" + temp).c_str(), F_OK), 0);
  EXPECT_NE(::access((root + "/a/b/" + temp).c_str(), F_OK), 0);
  EXPECT_EQ(::access((root + "/a/.g.tmp-fedcba9876543210").c_str(), F_OK), 0);
  EXPECT_EQ(::access((root + "/a/old.txt").c_str(), F_OK), 0);
  EXPECT_EQ(::access((outside + "/" + temp).c_str(), F_OK), 0);
  EXPECT_EQ(SweepTemporaries(dir.Join("missing"), is_temp, cutoff), 0);
  // A depth of 0 looks at the root's own entries only.
  make(root + "/a/b/" + temp, true);
  // The root's own temporary went in the first sweep, and the new one lies two levels down, so
  // nothing is removed.
  EXPECT_EQ(SweepTemporaries(root, is_temp, cutoff, {}, 0), 0);
}

}  // namespace
}  // namespace vt::base
