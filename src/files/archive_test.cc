#include "files/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "testing/assert_ok.h"
#include "testing/fault_fs.h"
#include "testing/temp_dir.h"

namespace vt::files {
namespace {

struct Item {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;    // the link target for AE_IFLNK
  int64_t declared = -1;  // the size in the header, when it differs from the content's
};

// Writes an archive of `items` to `path` ("tar.gz" or "zip").
void WriteArchive(const std::string& path, const std::string& format,
                  const std::vector<Item>& items) {
  struct archive* a = archive_write_new();
  if (format == "zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& it : items) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    archive_entry_set_filetype(e, it.type);
    archive_entry_set_perm(e, it.type == AE_IFDIR ? 0755 : 0644);
    if (it.type == AE_IFLNK) archive_entry_set_symlink(e, it.content.c_str());
    const int64_t size = it.type == AE_IFREG ? static_cast<int64_t>(it.content.size()) : 0;
    archive_entry_set_size(e, it.declared >= 0 ? it.declared : size);
    ASSERT_GE(archive_write_header(a, e), ARCHIVE_WARN) << archive_error_string(a);
    if (it.type == AE_IFREG && !it.content.empty()) {
      archive_write_data(a, it.content.data(), it.content.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// The entry names of an archive, in order.
std::vector<std::string> ListArchive(const std::string& path) {
  std::vector<std::string> names;
  struct archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) names.push_back(archive_entry_pathname(e));
  archive_read_free(a);
  return names;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class ArchiveTest : public ::testing::Test {
 protected:
  ArchiveTest() : base_(tmp_.Join("base")) {
    ::mkdir(base_.c_str(), 0750);
    ::mkdir((base_ + "/site").c_str(), 0750);
    ::mkdir((base_ + "/site/empty").c_str(), 0750);
    std::ofstream(base_ + "/site/index.html") << "<h1>hi</h1>";
    std::ofstream(base_ + "/site/style.css") << "body{}";
    ::mkdir((base_ + "/img").c_str(), 0750);
    std::ofstream(base_ + "/img/a.png") << "\x89PNG";
    tree_.emplace(*Tree::Open(base_, false));
  }
  ExtractOutcome Extract(const std::string& archive, const std::string& format,
                         const std::string& out, ExtractLimits limits = {},
                         ExtractCheck check = nullptr) {
    ::mkdir((base_ + "/" + out).c_str(), 0750);
    return ExtractArchive(*tree_, format, archive, out, limits, check);
  }

  testing::TempDir tmp_;
  std::string base_;
  std::optional<Tree> tree_;
};

TEST_F(ArchiveTest, CreateNamesEntriesRelativeToTheBasePath) {
  for (const std::string format : {"tar.gz", "zip"}) {
    SCOPED_TRACE(format);
    const std::string out = "out." + format;
    auto n = CreateArchive(*tree_, format, out, {"site"}, ".");
    ASSERT_OK(n);
    EXPECT_EQ(*n, 2);  // directories do not count
    EXPECT_EQ(
        ListArchive(base_ + "/" + out),
        (std::vector<std::string>{"site/", "site/empty/", "site/index.html", "site/style.css"}));
    n = CreateArchive(*tree_, format, out, {"site"}, "site");
    ASSERT_OK(n);
    EXPECT_EQ(ListArchive(base_ + "/" + out)[0], "./");
    n = CreateArchive(*tree_, format, out, {"img/a.png"}, "site");
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message(), "path traversal detected: ../img/a.png");
  }
}

TEST_F(ArchiveTest, CreateFollowsLinksOnlyInsideAndNeverIntoItsOwnArchive) {
  ASSERT_EQ(::symlink((base_ + "/img").c_str(), (base_ + "/site/pictures").c_str()), 0);
  ASSERT_EQ(::symlink("..", (base_ + "/site/empty/loop").c_str()), 0);
  // An archive of the whole base, written into the base: neither the previous archive of that
  // name nor the one being written is walked into.
  std::ofstream(base_ + "/all.tar.gz") << "old";
  auto n = CreateArchive(*tree_, "tar.gz", "all.tar.gz", {"."}, ".");
  ASSERT_OK(n);
  const auto names = ListArchive(base_ + "/all.tar.gz");
  EXPECT_EQ(names, (std::vector<std::string>{"./", "img/", "img/a.png", "site/", "site/empty/",
                                             "site/index.html", "site/pictures/",
                                             "site/pictures/a.png", "site/style.css"}));
  EXPECT_EQ(*n, 4);

  const std::string outside = tmp_.Join("outside");
  ::mkdir(outside.c_str(), 0750);
  ASSERT_EQ(::symlink(outside.c_str(), (base_ + "/site/empty/out").c_str()), 0);
  n = CreateArchive(*tree_, "zip", "all.zip", {"site"}, ".");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "access denied: path escapes base directory");
  // The failed archive leaves no file behind, not even its temporary one.
  EXPECT_FALSE(Exists(base_ + "/all.zip"));
  EXPECT_EQ(ListArchive(base_ + "/all.tar.gz").size(), names.size());
}

TEST_F(ArchiveTest, ExtractRoundTripAndOverwrite) {
  for (const std::string format : {"tar.gz", "zip"}) {
    SCOPED_TRACE(format);
    const std::string archive = "site." + format;
    ASSERT_OK(CreateArchive(*tree_, format, archive, {"site"}, "."));
    auto r = Extract(archive, format, "unpacked-" + format);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.entries, 4);
    const std::string dir = base_ + "/unpacked-" + format + "/site";
    EXPECT_EQ(Slurp(dir + "/index.html"), "<h1>hi</h1>");
    struct stat st;
    ASSERT_EQ(::stat((dir + "/style.css").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~0022u & 0777);
    ASSERT_EQ(::stat((dir + "/empty").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    std::ofstream(dir + "/index.html") << "changed";
    r = Extract(archive, format, "unpacked-" + format);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(Slurp(dir + "/index.html"), "<h1>hi</h1>");
  }
}

TEST_F(ArchiveTest, ExtractRefusesBadNamesAndLeavesNothing) {
  const std::string outside = tmp_.Join("outside");
  ::mkdir(outside.c_str(), 0750);
  ::mkdir((base_ + "/out").c_str(), 0750);
  ASSERT_EQ(::symlink(outside.c_str(), (base_ + "/out/link").c_str()), 0);
  struct Case {
    std::string bad, want;
  } cases[] = {
      {"../evil.txt", "path traversal detected in archive: ../evil.txt"},
      {"/etc/passwd", "path traversal detected in archive: /etc/passwd"},
      {"a\\b", "path traversal detected in archive: a\\b"},
      {"a..b", "path traversal detected in archive: a..b"},
      {"link/x.txt", "path escapes output directory: link/x.txt"},
  };
  for (const std::string format : {"tar.gz", "zip"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(format + " " + c.bad);
      // libarchive's zip reader turns a backslash into a separator itself.
      if (format == "zip" && c.bad == "a\\b") continue;
      WriteArchive(
          base_ + "/bad." + format, format,
          {{"first/", AE_IFDIR}, {"first/ok.txt", AE_IFREG, "ok"}, {c.bad, AE_IFREG, "x"}});
      auto r = Extract("bad." + format, format, "out");
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->message(), c.want);
      EXPECT_FALSE(Exists(base_ + "/out/first"));
    }
  }
  EXPECT_FALSE(Exists(outside + "/x.txt"));
}

TEST_F(ArchiveTest, ExtractOfAFileAndADirectoryOfOneNameIsRefusedAndLeavesNothing) {
  // A file and a directory of one name could never both be made: the header pass refuses the
  // archive before anything is written (the final rename would fail otherwise, and its
  // roll-back once read a freed entry; the name is too long for the string's inline buffer).
  const std::string name = "a-name-longer-than-sixteen-bytes";
  for (const std::string format : {"tar.gz", "zip"}) {
    SCOPED_TRACE(format);
    WriteArchive(base_ + "/clash." + format, format,
                 {{name, AE_IFREG, "file"}, {name + "/", AE_IFDIR}});
    auto r = Extract("clash." + format, format, "out-" + format);
    ASSERT_TRUE(r.refusal);
    EXPECT_EQ(r.refusal->message, "archive entries collide as file and directory: " + name + "/");
    EXPECT_FALSE(Exists(base_ + "/out-" + format + "/" + name));
  }
}

// Every entry below `dir`, relative to it, with the content of each file ("/" for directories).
std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    const std::string rel = std::filesystem::relative(e.path(), dir).string();
    out[rel] = e.is_directory() ? "/" : Slurp(e.path().string());
  }
  return out;
}

TEST_F(ArchiveTest, NamesThatCollideAsFileAndDirectoryAreRefusedBeforeAnyWrite) {
  const std::vector<std::vector<Item>> archives = {
      {{"keep.txt", AE_IFREG, "new"}, {"x", AE_IFREG, "file"}, {"x/y", AE_IFREG, "below"}},
      {{"keep.txt", AE_IFREG, "new"}, {"x/y", AE_IFREG, "below"}, {"x", AE_IFREG, "file"}},
      {{"keep.txt", AE_IFREG, "new"}, {"x/", AE_IFDIR}, {"x", AE_IFREG, "file"}},
      {{"keep.txt", AE_IFREG, "new"}, {"a/x", AE_IFREG, "file"}, {"a/x/b/c", AE_IFREG, "deep"}},
  };
  for (const std::string format : {"tar.gz", "zip"}) {
    for (const auto& items : archives) {
      SCOPED_TRACE(format + " " + items[1].name + " then " + items[2].name);
      ::mkdir((base_ + "/out").c_str(), 0750);
      std::ofstream(base_ + "/out/keep.txt") << "old";
      const auto before = Contents(base_ + "/out");
      WriteArchive(base_ + "/c." + format, format, items);
      auto r = Extract("c." + format, format, "out");
      ASSERT_TRUE(r.refusal.has_value());
      EXPECT_EQ(r.refusal->status, 400);
      EXPECT_EQ(r.refusal->message.rfind("archive entries collide as file and directory: ", 0), 0u)
          << r.refusal->message;
      EXPECT_EQ(Contents(base_ + "/out"), before);  // the replaced file too, no leftovers
    }
  }
}

TEST_F(ArchiveTest, AFailedFinalRenamePutsBackEveryReplacedFile) {
  ::mkdir((base_ + "/out").c_str(), 0750);
  std::ofstream(base_ + "/out/a.txt") << "old a";
  std::ofstream(base_ + "/out/c.txt") << "old c";
  const auto before = Contents(base_ + "/out");
  for (const std::string format : {"tar.gz", "zip"}) {
    SCOPED_TRACE(format);
    WriteArchive(base_ + "/f." + format, format,
                 {{"a.txt", AE_IFREG, "new a"},
                  {"a.txt", AE_IFREG, "newer a"},
                  {"b.txt", AE_IFREG, "new b"},
                  {"c.txt", AE_IFREG, "new c"}});
    // While the last entry is written, something else takes b.txt's name as a directory with
    // content: the rename of b.txt, after a.txt has replaced its file twice, fails.
    int calls = 0;
    ExtractCheck check = [&](std::string_view rel, bool) -> std::optional<Refusal> {
      if (rel == "out/c.txt" && ++calls == 2) {
        ::mkdir((base_ + "/out/b.txt").c_str(), 0750);
        std::ofstream(base_ + "/out/b.txt/in") << "in";
      }
      return std::nullopt;
    };
    auto r = Extract("f." + format, format, "out", {}, check);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->message().find("rename"), std::string::npos) << r.error->message();
    auto after = Contents(base_ + "/out");
    after.erase("b.txt");
    after.erase("b.txt/in");
    EXPECT_EQ(after, before);
    ::unlink((base_ + "/out/b.txt/in").c_str());
    ::rmdir((base_ + "/out/b.txt").c_str());
  }
}

// A made archive and unpacked files are synced before their names are placed and their
// directories after, so a power cut keeps the earlier archive or files or the whole new ones; a
// failed sync is reported, and an extraction then takes back what it placed.
TEST_F(ArchiveTest, FailedSyncsAreReportedAndLeaveTheEarlierFiles) {
  using Op = testing::FaultFs::Op;
  ASSERT_OK(CreateArchive(*tree_, "tar.gz", "site.tar.gz", {"site"}, "."));
  const std::string made = Slurp(base_ + "/site.tar.gz");
  ::mkdir((base_ + "/out").c_str(), 0750);
  std::ofstream(base_ + "/out/a.txt") << "old a";
  WriteArchive(base_ + "/f.tar.gz", "tar.gz",
               {{"a.txt", AE_IFREG, "new a"}, {"new/b.txt", AE_IFREG, "new b"}});
  const auto before = Contents(base_ + "/out");
  for (const Op op : {Op::kSync, Op::kSyncDir}) {
    SCOPED_TRACE(static_cast<int>(op));
    {
      testing::FaultFs fs;
      fs.FailOn(op);
      auto n = CreateArchive(*tree_, "tar.gz", "site.tar.gz", {"img"}, ".");
      ASSERT_FALSE(n.has_value());
      EXPECT_NE(n.error().message().find("sync"), std::string::npos) << n.error().message();
      // Only a failed sync of the file keeps the earlier archive; after the rename the new one
      // is whole under the name, and the failure says its name may not survive a power cut.
      if (op == Op::kSync) {
        EXPECT_EQ(Slurp(base_ + "/site.tar.gz"), made);
      }
    }
    {
      testing::FaultFs fs;
      fs.FailOn(op);
      auto r = Extract("f.tar.gz", "tar.gz", "out");
      ASSERT_TRUE(r.error);
      EXPECT_NE(r.error->message().find("sync"), std::string::npos) << r.error->message();
      EXPECT_EQ(Contents(base_ + "/out"), before);
    }
  }
  auto r = Extract("f.tar.gz", "tar.gz", "out");
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(Slurp(base_ + "/out/new/b.txt"), "new b");
}

TEST_F(ArchiveTest, ControlCharactersInEntryNamesAreRefused) {
  for (const std::string format : {"tar.gz", "zip"}) {
    for (const std::string& bad :
         {std::string("a\nb.txt"), std::string("run.sh\x01.txt"), std::string("tab\there")}) {
      SCOPED_TRACE(format + " " + bad);
      WriteArchive(base_ + "/n." + format, format,
                   {{"ok.txt", AE_IFREG, "ok"}, {bad, AE_IFREG, "x"}});
      auto r = Extract("n." + format, format, "cc");
      ASSERT_TRUE(r.refusal.has_value());
      EXPECT_EQ(r.refusal->status, 400);
      EXPECT_EQ(Contents(base_ + "/cc"), (std::map<std::string, std::string>{}));
    }
  }
}

TEST_F(ArchiveTest, ExtractLimitsLinksAndPolicy) {
  // A tar symbolic link creates nothing; a zip one becomes a file holding the link's text.
  WriteArchive(
      base_ + "/links.tar.gz", "tar.gz",
      {{"a.txt", AE_IFREG, "a"}, {"l", AE_IFLNK, "/etc/passwd"}, {"b.txt", AE_IFREG, "b"}});
  auto r = Extract("links.tar.gz", "tar.gz", "t");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.entries, 3);
  EXPECT_FALSE(Exists(base_ + "/t/l"));
  EXPECT_EQ(Slurp(base_ + "/t/b.txt"), "b");
  WriteArchive(base_ + "/links.zip", "zip", {{"l", AE_IFLNK, "/etc/passwd"}});
  r = Extract("links.zip", "zip", "z");
  ASSERT_FALSE(r.error) << r.error->message();
  struct stat st;
  ASSERT_EQ(::lstat((base_ + "/z/l").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Slurp(base_ + "/z/l"), "/etc/passwd");

  // Limits: the entry that crosses one fails the whole extraction, and nothing is left.
  std::vector<Item> four = {{"d/", AE_IFDIR},
                            {"d/1.txt", AE_IFREG, "1111"},
                            {"d/2.txt", AE_IFREG, "2222"},
                            {"d/3.txt", AE_IFREG, "3333"}};
  WriteArchive(base_ + "/four.zip", "zip", four);
  r = Extract("four.zip", "zip", "lim", {3, 1 << 20});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "extraction limit reached (3 files)");
  EXPECT_EQ(r.entries, 3);
  r = Extract("four.zip", "zip", "lim", {10, 10});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "extraction size exceeds limit (0 MB)");
  EXPECT_FALSE(Exists(base_ + "/lim/d"));
  r = Extract("four.zip", "zip", "lim", {4, 12});
  EXPECT_FALSE(r.error);

  // The name policy is asked for every file and directory; a refusal leaves nothing.
  ExtractCheck refuse_3 = [](std::string_view rel, bool) -> std::optional<Refusal> {
    if (rel == "pol/d/3.txt") return Refusal{415, "BAD_REQUEST", "no"};
    return std::nullopt;
  };
  r = Extract("four.zip", "zip", "pol", {}, refuse_3);
  ASSERT_TRUE(r.refusal.has_value());
  EXPECT_EQ(r.refusal->message, "no: d/3.txt");
  EXPECT_FALSE(Exists(base_ + "/pol/d"));
}

TEST_F(ArchiveTest, ExtractRefusesOversizedAndDamagedInput) {
  {
    std::ofstream big(base_ + "/big.zip");
    big.seekp(kMaxArchiveInput);
    big << 'x';
  }
  auto r = Extract("big.zip", "zip", "o");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "archive size (100 MB) exceeds maximum allowed size (100 MB)");
  std::ofstream(base_ + "/junk.tar.gz") << "this is not gzip";
  r = Extract("junk.tar.gz", "tar.gz", "o");
  ASSERT_TRUE(r.error.has_value());
  r = Extract("junk.tar.gz", "zip", "o");
  ASSERT_TRUE(r.error.has_value());
}

TEST(ArchivePathTest, ValidNames) {
  for (const char* ok : {"a", "a/b.txt", "dir/", "./x", "x.y"})
    EXPECT_TRUE(IsValidArchivePath(ok)) << ok;
  for (const char* bad : {"", "/a", "..", "a/../b", "a..b", "a\\b", "a\x01", "a\x7f"}) {
    EXPECT_FALSE(IsValidArchivePath(bad)) << bad;
  }
}

}  // namespace
}  // namespace vt::files
