#include "base/dir_size.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace vt::base {
namespace {

void WriteBytes(const std::string& path, size_t n) { std::ofstream(path) << std::string(n, 'x'); }

// root, a, a/1 (10), a/b, a/b/2 (20), c (40), d -> /etc (4 bytes of its own), in walk order.
class DirSizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.Join("a").c_str(), 0750), 0);
    ASSERT_EQ(::mkdir(dir_.Join("a/b").c_str(), 0750), 0);
    WriteBytes(dir_.Join("a/1"), 10);
    WriteBytes(dir_.Join("a/b/2"), 20);
    WriteBytes(dir_.Join("c"), 40);
    ASSERT_EQ(::symlink("/etc", dir_.Join("d").c_str()), 0);
  }
  testing::TempDir dir_;
};

TEST_F(DirSizeTest, SumsWhatIsNoDirectoryAndStopsAtTheEntryLimit) {
  struct Case {
    int64_t max_entries;
    uint64_t bytes;
    bool complete;
  };
  for (const Case& c :
       {Case{0, 74, true}, Case{-1, 74, true}, Case{7, 74, true}, Case{6, 70, false},
        Case{5, 30, false}, Case{4, 10, false}, Case{1, 0, false}}) {
    SCOPED_TRACE(c.max_entries);
    DirSize got;
    ASSERT_TRUE(MeasureDir(dir_.path(), {.max_entries = c.max_entries}, &got));
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_EQ(got.complete, c.complete);
  }
}

TEST_F(DirSizeTest, AStopRequestEndsTheWalkIncomplete) {
  std::stop_source stop;
  stop.request_stop();
  DirSize got;
  ASSERT_TRUE(MeasureDir(dir_.path(), {.stop = stop.get_token()}, &got));
  EXPECT_FALSE(got.complete);
  EXPECT_EQ(got.bytes, 0u);
}

TEST_F(DirSizeTest, ARootLinkIsFollowedOnlyWhenAsked) {
  const std::string link = dir_.Join("a/b/up");
  ASSERT_EQ(::symlink(dir_.Join("a").c_str(), link.c_str()), 0);
  DirSize own;
  ASSERT_TRUE(MeasureDir(link, {}, &own));
  EXPECT_EQ(own.bytes, dir_.Join("a").size());
  // Followed at the root, the link inside (a/b/up itself) counts with its own size again.
  DirSize followed;
  ASSERT_TRUE(MeasureDir(link, {.follow_root_link = true}, &followed));
  EXPECT_EQ(followed.bytes, 10 + 20 + dir_.Join("a").size());
  EXPECT_TRUE(followed.complete);
}

// Measures the tree with a directory that cannot be opened (a/b, mode 0), as an account that
// the mode holds back: the caller itself, or "nobody" in a child when the caller is root.
bool PartialSumOfAnUnopenableDirectory(const std::string& root) {
  DirSize partial;
  auto st = MeasureDir(root, {}, &partial);
  return !st && st.error().message().find("a/b") != std::string::npos && partial.bytes == 10;
}

TEST_F(DirSizeTest, AnErrorKeepsTheSumSoFar) {
  DirSize missing;
  auto st = MeasureDir(dir_.Join("missing"), {}, &missing);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("missing"), std::string::npos);
  EXPECT_EQ(missing.bytes, 0u);

  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.Join("a").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.Join("a/b").c_str(), 0), 0);
  if (::geteuid() != 0) {
    EXPECT_TRUE(PartialSumOfAnUnopenableDirectory(dir_.path()));
  } else {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
      ::_exit(dropped && PartialSumOfAnUnopenableDirectory(dir_.path()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ::chmod(dir_.Join("a/b").c_str(), 0750);
}

}  // namespace
}  // namespace vt::base
