/*
 * Builds a root directory in a temporary directory, with a file outside it and links that stay
 * inside or lead out, and opens paths through one descriptor of that root. The cases cover fixed
 * paths, a directory replaced by a link, file creation with a mode, and opens made while other
 * threads rename. Results are checked by descriptor validity and errno, so errno has to be read
 * before another call can change it.
 */
#include "base/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace vt::base {
namespace {

// A root holding a directory with a file, and links that stay inside or lead out of it.
class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(root_.c_str(), 0750), 0);
    ASSERT_EQ(::mkdir((root_ + "/sub").c_str(), 0750), 0);
    std::ofstream(root_ + "/sub/file") << "inside";
    std::ofstream(dir_.Join("secret")) << "outside";
    ASSERT_EQ(::symlink("sub/file", (root_ + "/rel-link").c_str()), 0);
    ASSERT_EQ(::symlink(dir_.Join("secret").c_str(), (root_ + "/abs-link").c_str()), 0);
    ASSERT_EQ(::symlink("../secret", (root_ + "/up-link").c_str()), 0);
    // O_PATH is enough here, because the descriptor serves just as the starting point of the walk
    // and is never read from.
    root_fd_ = Fd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd_.valid());
  }
  testing::TempDir dir_;
  // Declared after dir_, since members are initialised in declaration order and this one is
  // computed from it.
  const std::string root_ = dir_.Join("root");
  Fd root_fd_;
};

TEST_F(BeneathTest, OpensInsideAndRefusesEveryWayOut) {
  struct Case {
    const char* rel;
    int want_errno;  // 0: opens
  };
  // ".." by itself is no reason to refuse: "sub/../sub/file" climbs back to the root and no
  // higher, while "sub/../../secret" climbs one step above it. The absolute paths fail even though
  // they name no link.
  const Case cases[] = {
      {"sub/file", 0},
      {"rel-link", 0},
      {".", 0},
      {"sub/../sub/file", 0},
      {"../secret", EXDEV},
      {"sub/../../secret", EXDEV},
      {"abs-link", EXDEV},
      {"up-link", EXDEV},
      {"/etc/passwd", EXDEV},
      {"/proc/self/root", EXDEV},
      {"missing", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    errno = 0;
    Fd fd(OpenBeneath(root_fd_.get(), c.rel, O_RDONLY));
    if (c.want_errno == 0) {
      EXPECT_TRUE(fd.valid()) << std::strerror(errno);
    } else {
      EXPECT_FALSE(fd.valid());
      // An invalid Fd makes no close call, so errno is still the one the open left.
      EXPECT_EQ(errno, c.want_errno);
    }
  }
}

TEST_F(BeneathTest, ADirectorySwappedForALinkAfterTheCheckStaysRefused) {
  // What a path check saw is gone: "sub" now leads out of the root.
  ASSERT_EQ(::rename((root_ + "/sub").c_str(), dir_.Join("moved").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.path().c_str(), (root_ + "/sub").c_str()), 0);
  // The file "secret" does exist where the link leads, so a walk that followed it would succeed
  // rather than fail with ENOENT.
  EXPECT_FALSE(Fd(OpenBeneath(root_fd_.get(), "sub/secret", O_RDONLY)).valid());
  EXPECT_EQ(errno, EXDEV);
  auto created = OpenBeneathFd(root_fd_.get(), "sub/new", O_WRONLY | O_CREAT | O_EXCL, 0640,
                               root_ + "/sub/new");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(),
            "open " + root_ + "/sub/new: " + std::string(std::strerror(EXDEV)));
  // The refusal must come before O_CREAT takes effect, so nothing may have appeared in the link's
  // target.
  EXPECT_NE(::access(dir_.Join("new").c_str(), F_OK), 0);
}

TEST_F(BeneathTest, CreatesWithTheModeAndMovesOwnership) {
  ::umask(022);
  auto fd = OpenBeneathFd(root_fd_.get(), "sub/made", O_WRONLY | O_CREAT | O_EXCL, 0640, "made");
  ASSERT_TRUE(fd);
  struct stat st {};
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  // The umask 022 clears write bits that 0640 does not have for group or others, so the mode
  // arrives unchanged.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  Fd moved = std::move(*fd);
  EXPECT_FALSE(fd->valid());
  const int raw = moved.Release();
  EXPECT_FALSE(moved.valid());
  // Release gave up ownership, so this is the one close; its success shows that the moves left the
  // descriptor open.
  EXPECT_EQ(::close(raw), 0);
}

TEST_F(BeneathTest, OpensThroughDotDotWhileOtherThreadsRename) {
  // Every rename on the host may make the kernel answer EAGAIN to a walk that took a ".."
  // step; a link such as node_modules/.bin/x -> ../pkg/x.js takes one on every open. Without
  // the retry, some hundredths of these opens fail.
  ASSERT_EQ(::symlink("../sub/file", (root_ + "/sub/link").c_str()), 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> renamers;
  for (int t = 0; t < 3; ++t) {
    // Each thread renames a pair of its own, so the threads disturb the walks but not each other's
    // files.
    const std::string a = dir_.Join("a" + std::to_string(t)),
                      b = dir_.Join("b" + std::to_string(t));
    std::ofstream(a) << "x";
    // The names are captured by copy because they go out of scope at the end of the iteration
    // while the thread runs on.
    renamers.emplace_back([&stop, a, b] {
      while (!stop.load()) {
        (void)!::rename(a.c_str(), b.c_str());
        (void)!::rename(b.c_str(), a.c_str());
      }
    });
  }
  int failed = 0;
  for (int i = 0; i < 20000; ++i) {
    // Odd rounds meet the ".." inside a link's target, even rounds in the path itself.
    Fd fd(OpenBeneath(root_fd_.get(), i % 2 ? "sub/link" : "sub/../sub/file", O_RDONLY));
    if (!fd.valid()) ++failed;
  }
  stop = true;
  for (std::thread& t : renamers) t.join();
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace vt::base
