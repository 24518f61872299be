/*
 * Pins down the name policy, the signature check and the wildcard matcher through tables of cases.
 * Each loop names its case with SCOPED_TRACE and uses EXPECT, so one failing row does not hide the
 * others. Only the test of unique names and signatures touches the disk, inside a temporary
 * directory.
 */
#include "files/policy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "files/match.h"
#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::files {
namespace {

// The ".sh" row sets admin to true to show that the privilege does not lift a block, while the two
// "production.env" rows differ only in that flag. "env" has no dot, so its extension is empty.
TEST(PolicyTest, ExtensionVerdicts) {
  struct Case {
    std::string name;
    bool admin;
    int status;  // 0: may be stored
    std::string message;
  } cases[] = {
      {"photo.JPG", false, 0, ""},
      {"archive.tar.gz", false, 0, ""},
      {"install.sh", true, 415, "file type '.sh' is not allowed"},
      {"run.PS1", false, 415, "file type '.ps1' is not allowed"},
      {"production.env", false, 403, "uploading '.env' files requires admin privileges"},
      {"production.env", true, 0, ""},
      {"env", false, 415, "file type '' is not supported"},
      {"tool.xyz", true, 415, "file type '.xyz' is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CheckExtension(c.name, c.admin);
    // No refusal is mapped to status 0, the table's value for a name that may be stored.
    EXPECT_EQ(r ? r->status : 0, c.status);
    if (r) {
      EXPECT_EQ(r->message, c.message);
    }
  }
}

TEST(PolicyTest, SanitizeFilename) {
  // 296 letters plus ".txt" make 300 bytes, 45 over the limit, so 251 letters remain in the
  // expected name. The NUL row passes its length, 7, because a plain literal would end at the NUL.
  const std::string long_name = std::string(296, 'n') + ".txt";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"../../etc/passwd.txt", "passwd.txt"},
      {".env", "env"},
      {" . report.pdf . ", "report.pdf"},
      {std::string("a\0b.txt", 7), "ab.txt"},
      {"dir/", "dir"},
      {"a:b.txt", ""},
      {"what?.txt", ""},
      {"back\\slash.txt", ""},
      {"...", ""},
      {long_name, std::string(251, 'n') + ".txt"},
      {std::string(300, 'x'), std::string(255, 'x')},
      {"a." + std::string(300, 'e'), ""},
  };
  for (const auto& c : cases) {
    // Shortened so that the 300-byte names do not flood the failure output.
    SCOPED_TRACE(c.in.substr(0, 40));
    EXPECT_EQ(SanitizeFilename(c.in), c.want);
  }
}

TEST(PolicyTest, UniqueNamesAndSignatures) {
  testing::TempDir dir;
  auto tree = Tree::Open(dir.path(), false);
  ASSERT_OK(tree);
  std::ofstream(dir.Join("report.pdf")) << "%PDF";
  // The numbering starts at 1 without looking at the given name itself, which is why
  // "archive.tar.gz" and "README" below need no files on disk.
  EXPECT_EQ(GenerateUniqueName(*tree, ".", "report.pdf"), "report (1).pdf");
  std::ofstream(dir.Join("report (1).pdf")) << "%PDF";
  EXPECT_EQ(GenerateUniqueName(*tree, ".", "report.pdf"), "report (2).pdf");
  EXPECT_EQ(GenerateUniqueName(*tree, ".", "archive.tar.gz"), "archive.tar (1).gz");
  EXPECT_EQ(GenerateUniqueName(*tree, ".", "README"), "README (1)");

  struct Case {
    std::string content, ext, want;
  } cases[] = {
      {"\x89PNG\r\n", ".png", ""},
      {"not a png", ".png", "file content does not match .png format"},
      {"ab", ".png", "file too small for .png"},
      {"\xFF\xD8\xFF\xE0", ".jpeg", ""},
      {"PK\x03\x04rest", ".zip", ""},
      {"anything", ".txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext + " " + c.content);
    const std::string path = dir.Join("sig");
    // The same path serves every row, so truncation must clear the previous content. The temporary
    // stream closes at the end of the statement, which puts the bytes in the file before it is
    // opened for reading.
    std::ofstream(path, std::ios::trunc) << c.content;
    const int fd = ::open(path.c_str(), O_RDONLY);
    auto st = ValidateFileContent(fd, c.ext);
    ::close(fd);
    EXPECT_EQ(st.has_value() ? "" : st.error().message(), c.want);
  }
}

// The row with many stars against 200 letters would take a naively backtracking matcher
// practically forever. "x[" must be reported as malformed even though the name already differs at
// its first character. The literal with the two-byte character is split because "c" would
// otherwise be read as part of the hex escape.
TEST(MatchTest, Wildcards) {
  struct Case {
    std::string pattern, name;
    int want;  // 1 match, 0 no match, -1 malformed
  } cases[] = {
      {"*.log", "app.log", 1},
      {"*.log", "app.log.1", 0},
      {"a?c", "abc", 1},
      {"a?c",
       "a\xC3\xA9"
       "c",
       1},
      {"[a-c]x", "bx", 1},
      {"[^a-c]x", "bx", 0},
      {"[^a-c]x", "dx", 1},
      {"\\*", "*", 1},
      {"\\*", "a", 0},
      {"*a*b*c*", "xxaxxbxxcxx", 1},
      {"*a*a*a*a*a*a*b", std::string(200, 'a'), 0},
      {"[", "x", -1},
      {"[]", "x", -1},
      {"a\\", "a", -1},
      {"[a-]", "a", -1},
      {"x[", "nomatch", -1},
      {"*", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.name);
    auto m = MatchName(c.pattern, c.name);
    // Folds the result into one number: an error is -1, otherwise 1 or 0 for the match.
    EXPECT_EQ(m.has_value() ? (*m ? 1 : 0) : -1, c.want);
    if (!m) {
      EXPECT_EQ(m.error().message(), "syntax error in pattern");
    }
  }
}

}  // namespace
}  // namespace vt::files
