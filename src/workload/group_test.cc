#include "workload/group.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::workload {
namespace {

// A directory handed over is the workload group's with the set-group-ID bit and keeps its other
// bits; what is made inside it later is the group's too. A link in its place is refused and
// what it points to stays as it was.
TEST(WorkloadGroupTest, HandsOverTheDirectoryAndNeverALink) {
  if (geteuid() != 0) GTEST_SKIP() << "only root hands directories to another group";
  testing::TempDir dir;
  ASSERT_EQ(mkdir(dir.Join("site").c_str(), 0750), 0);
  ASSERT_EQ(mkdir(dir.Join("target").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir.Join("target").c_str(), dir.Join("link").c_str()), 0);
  const int parent = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(parent, 0);
  ASSERT_OK(ShareWithWorkloads(parent, "site", dir.Join("site")));
  EXPECT_FALSE(ShareWithWorkloads(parent, "link", dir.Join("link")));
  close(parent);

  struct stat st;
  ASSERT_EQ(stat(dir.Join("site").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, WorkloadGroupID());
  EXPECT_EQ(st.st_mode & 07777, 02750u);
  ASSERT_EQ(mkdir(dir.Join("site/sub").c_str(), 0750), 0);
  const int f = open(dir.Join("site/sub/app.py").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0640);
  ASSERT_GE(f, 0);
  close(f);
  ASSERT_EQ(stat(dir.Join("site/sub/app.py").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, WorkloadGroupID());
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat(dir.Join("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace vt::workload
