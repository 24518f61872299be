#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/file_names.h"
#include "base/paths.h"
#include "testing/assert_ok.h"
#include "testing/fault_fs.h"
#include "testing/temp_dir.h"

namespace vt::base {
namespace {

using Op = testing::FaultFs::Op;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(WriteFileAtomic(path_, "old", 0640)); }
  std::string Content() {
    auto text = ReadFile(path_);
    return text ? *text : "<missing>";
  }
  testing::TempDir dir_;
  const std::string path_ = dir_.Join("state.json");
};

// The replacement is on disk once WriteFileAtomic returns: a power cut right after it keeps
// the new file, which needs the sync of the file and the sync of its directory.
TEST_F(AtomicWriteTest, SurvivesAPowerCutRightAfter) {
  testing::FaultFs fs;
  ASSERT_OK(WriteFileAtomic(path_, "new", 0640));
  EXPECT_EQ(fs.Count(Op::kSync), 1);
  EXPECT_EQ(fs.Count(Op::kSyncDir), 1);
  fs.PowerCut();
  EXPECT_EQ(Content(), "new");
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"state.json"});
}

// Each step that fails is reported and leaves the old file and no temporary; a failed sync of
// the directory comes after the rename, so the new file is in place but the caller knows it
// may not survive.
TEST_F(AtomicWriteTest, EveryFailedStepIsReportedAndCleanedUp) {
  struct Case {
    Op op;
    std::string want_content;
    std::string want_in_message;
  } cases[] = {
      {Op::kOpen, "old", "open"},   {Op::kWrite, "old", "write"},   {Op::kSync, "old", "sync"},
      {Op::kClose, "old", "close"}, {Op::kRename, "old", "rename"}, {Op::kSyncDir, "new", "sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    ASSERT_OK(WriteFileAtomic(path_, "old", 0640));
    testing::FaultFs fs;
    fs.FailOn(c.op, 1, EIO);
    Status st = WriteFileAtomic(path_, "new", 0640);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.want_in_message), std::string::npos)
        << st.error().message();
    EXPECT_EQ(Content(), c.want_content);
    EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"state.json"});
  }
}

// A process stopped between two steps leaves its temporary (nothing runs to remove it) and the
// old file; the start-up sweep of the next run takes the temporary.
TEST_F(AtomicWriteTest, AKilledWriteLeavesATemporaryTheSweepTakes) {
  {
    testing::FaultFs fs;
    fs.StopAfter(Op::kWrite);
    EXPECT_FALSE(WriteFileAtomic(path_, "new", 0640));
    EXPECT_TRUE(fs.stopped());
  }
  std::vector<std::string> names = Names(dir_.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(IsNodeTemporaryName(names[0], TemporaryScope::kNodeState)) << names[0];
  EXPECT_EQ(Content(), "old");

  EXPECT_EQ(SweepNodeTemporaries(dir_.path(), TemporaryScope::kNodeState,
                                 Time::Now() + std::chrono::seconds(1)),
            1);
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"state.json"});
}

TEST(TempFileTest, NoReplaceKeepsTheTemporaryForAnotherNameAndSyncsOnce) {
  testing::TempDir dir;
  ASSERT_OK(WriteFileAtomic(dir.Join("a.txt"), "taken", 0640));
  testing::FaultFs fs;
  {
    auto tmp = TempFile::Create(dir.path(), "a.txt", kUploadTag, 0640);
    ASSERT_OK(tmp);
    ASSERT_OK(tmp->Write("upload"));
    Status st = tmp->Commit("a.txt", {.replace = false});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), ErrorCode::kAlreadyExists);
    ASSERT_OK(tmp->Commit("a (1).txt", {.replace = false}));
  }
  EXPECT_EQ(fs.Count(Op::kSync), 1);
  fs.PowerCut();
  EXPECT_EQ(*ReadFile(dir.Join("a.txt")), "taken");
  EXPECT_EQ(*ReadFile(dir.Join("a (1).txt")), "upload");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"a (1).txt", "a.txt"}));
}

TEST(TempFileTest, DroppedBeforeCommitRemovesItsName) {
  testing::TempDir dir;
  {
    auto tmp = TempFile::Create(dir.path(), "f", kAtomicWriteTag, 0600);
    ASSERT_OK(tmp);
    ASSERT_OK(tmp->Write("partial"));
    EXPECT_EQ(Names(dir.path()).size(), 1u);
  }
  EXPECT_TRUE(Names(dir.path()).empty());
}

// Another account's link or file that appears at the temporary name just before it is made, as
// a racing writer in a shared directory would plant it: the temporary is never opened through it
// (the link's target and the planted file keep their bytes), and a fresh name is taken instead.
class PlantingFs final : public FileSystem {
 public:
  PlantingFs(std::string dir, bool as_link) : dir_(std::move(dir)), as_link_(as_link) {}
  int OpenAt(int dirfd, const char* path, int flags, mode_t mode) override {
    if (planted_.empty() && (flags & O_CREAT) != 0) {
      planted_ = path;
      const std::string at = dir_ + "/" + path;
      if (as_link_) {
        EXPECT_EQ(::symlink((dir_ + "/victim").c_str(), at.c_str()), 0);
      } else {
        EXPECT_OK(WriteFileAtomic(at, "planted", 0640));
      }
    }
    return FileSystem::OpenAt(dirfd, path, flags, mode);
  }
  std::string planted_;

 private:
  std::string dir_;
  bool as_link_;
};

TEST(TempFileTest, NeverOpensAPlantedLinkOrFileAtItsName) {
  for (const bool as_link : {true, false}) {
    SCOPED_TRACE(as_link ? "link" : "file");
    testing::TempDir dir;
    ASSERT_OK(WriteFileAtomic(dir.Join("victim"), "victim's", 0640));
    PlantingFs fs(dir.path(), as_link);
    {
      ScopedFileSystem scope(&fs);
      auto tmp = TempFile::Create(dir.path(), "state.json", kAtomicWriteTag, 0640);
      ASSERT_OK(tmp);
      ASSERT_OK(tmp->Write("new state"));
      ASSERT_OK(tmp->Commit("state.json"));
    }
    ASSERT_FALSE(fs.planted_.empty());
    EXPECT_EQ(*ReadFile(dir.Join("state.json")), "new state");
    EXPECT_EQ(*ReadFile(dir.Join("victim")), "victim's");
    if (!as_link) {
      EXPECT_EQ(*ReadFile(dir.Join(fs.planted_)), "planted");
    }
  }
}

// The twin itself: without syncs a power cut takes the data and the rename away.
// Each directory MakeDirs makes is an entry of its parent, kept only once the parent is synced;
// existing ones cost nothing, and a failed sync is reported.
TEST(MakeDirsTest, SyncsEachNewDirectoryInItsParent) {
  testing::TempDir dir;
  testing::FaultFs fs;
  ASSERT_OK(MakeDirs(dir.Join("a/b/c"), 0750));
  EXPECT_EQ(fs.Count(Op::kSyncDir), 3);
  ASSERT_OK(MakeDirs(dir.Join("a/b/d"), 0750));
  EXPECT_EQ(fs.Count(Op::kSyncDir), 4);
  ASSERT_OK(MakeDirs(dir.Join("a/b"), 0750));
  EXPECT_EQ(fs.Count(Op::kSyncDir), 4);
  fs.FailOn(Op::kSyncDir);
  EXPECT_FALSE(MakeDirs(dir.Join("e"), 0750));
}

TEST(LogGenerationsTest, ShiftsEachOneOlderDropsTheOldestAndSyncsOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> present;  // names beside "log" before, each holding its own name
    bool move_current;
    std::vector<std::string> want;  // "name=content" after
  } cases[] = {
      {"full set, the log moves",
       {"log", "log.1", "log.2", "log.3"},
       true,
       {"log.1=log", "log.2=log.1", "log.3=log.2"}},
      {"a gap, the log stays", {"log", "log.2"}, false, {"log=log", "log.3=log.2"}},
      {"nothing yet", {"log"}, true, {"log.1=log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    for (const std::string& n : c.present) ASSERT_OK(WriteFileAtomic(dir.Join(n), n, 0600));
    testing::FaultFs fs;
    ASSERT_OK(ShiftLogGenerations(dir.Join("log"), 3, c.move_current));
    EXPECT_EQ(fs.Count(Op::kSyncDir), 1);
    fs.PowerCut();
    std::vector<std::string> got;
    for (const std::string& n : Names(dir.path())) got.push_back(n + "=" + *ReadFile(dir.Join(n)));
    EXPECT_EQ(got, c.want);
  }
}

TEST(FaultFsTest, PowerCutTakesUnsyncedDataAndRenames) {
  testing::TempDir dir;
  ASSERT_OK(WriteFileAtomic(dir.Join("target"), "old", 0640));
  testing::FaultFs fs;
  const int fd = Fs().OpenAt(AT_FDCWD, dir.Join("tmp").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_OK(WriteAll(fd, "new", "tmp"));
  Fs().Close(fd);
  ASSERT_EQ(
      Fs().RenameAt(AT_FDCWD, dir.Join("tmp").c_str(), AT_FDCWD, dir.Join("target").c_str(), 0), 0);
  fs.PowerCut();
  EXPECT_EQ(*ReadFile(dir.Join("target")), "old");
  EXPECT_EQ(*ReadFile(dir.Join("tmp")), "");
}

TEST(PathsTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"../a/..", ".."},
      {"./", "."},
      {"a/b/../../c", "c"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathsTest, IsPathInside) {
  struct Case {
    const char* path;
    const char* root;
    bool want;
  } cases[] = {
      {"/srv", "/srv", true},
      {"/srv/a", "/srv/", true},
      {"/srv/a/../b", "/srv", true},
      {"/srvx", "/srv", false},
      {"/srv/../etc", "/srv", false},
      {"/etc", "/", true},
      {"a", "/", false},
      {"/a", ".", false},
      {"a/b", ".", true},
      {"../a", ".", false},
      {"a/b", "a", true},
      {"ab", "a", false},
      {"/a/..", "/a", false},
      {"/", "/a", false},
      {"/a/..b", "/a", true},
      {"/a/b/../../a/c", "/a", true},
      {"/a/b", "a", false},
      {"/a/./b", "/a/", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPathInside(c.path, c.root), c.want) << c.path << " in " << c.root;
  }
}

TEST(TemporaryScopeTest, EarlierFormsCountOnlyInTheNodesOwnDirectories) {
  struct Case {
    std::string name;
    bool state, site;
  } cases[] = {
      {TemporaryName("vantrell.env", "tmp"), true, true},
      {TemporaryName("a.bin", "upload") + "-journal", true, true},
      {".vantrell.env.tmp123456", true, false},
      {".state.json.tmp9", true, false},
      {".tmp5", false, false},
      {"state.json.tmp", false, false},
      {".x.tmp", false, false},
      {"notes.txt", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNodeTemporaryName(c.name, TemporaryScope::kNodeState), c.state) << c.name;
    EXPECT_EQ(IsNodeTemporaryName(c.name, TemporaryScope::kSiteRoot), c.site) << c.name;
  }
}

}  // namespace
}  // namespace vt::base
