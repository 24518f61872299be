#include "docker/pins.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "docker/create.h"
#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::docker {
namespace {

namespace fs = std::filesystem;

// A tenant's directory D (below /tmp, an allowed root) holding "link", a directory with a file
// of its own, a second one E, and a directory of the node's with a secret; pins below the
// node's directory.
class PinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pin_root_ = dir_.Join("node/pins");
    fs::create_directories(dir_.Join("node/state"));
    std::ofstream(dir_.Join("node/state/secret")) << "node";
    fs::create_directories(dir_.Join("D/link"));
    fs::create_directories(dir_.Join("E"));
    std::ofstream(dir_.Join("D/link/mine")) << "tenant";
    if (auto can = CheckCanPin(pin_root_); !can) {
      GTEST_SKIP() << "cannot bind-mount here: " << can.error().message();
    }
    // D stands for a source that a start made inert before: what lies in it is on that mount,
    // and the tenant may still rename what is inside.
    ASSERT_OK(MakeTreeInert(dir_.Join("D")));
    ASSERT_OK(MakePins(pin_root_, "c", {true, false}));
    pin_ = PinPath(pin_root_, "c", 0);
  }
  void TearDown() override {
    // The pins, then the sources that were mounted onto themselves.
    if (!pin_root_.empty()) ClearPins(pin_root_);
    ClearPins(dir_.path());
  }

  static bool Inert(const std::string& path) {
    struct statvfs sv {};
    return ::statvfs(path.c_str(), &sv) == 0 && (sv.f_flag & ST_NOSUID) != 0 &&
           (sv.f_flag & ST_NODEV) != 0;
  }

  static int MountsAt(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string id, parent, dev, root, point, rest;
    int n = 0;
    while (in >> id >> parent >> dev >> root >> point && std::getline(in, rest)) n += point == path;
    return n;
  }

  // D/link moved aside and replaced by a link to the node's state.
  void Swap() {
    fs::rename(dir_.Join("D/link"), dir_.Join("D/old"));
    fs::create_directory_symlink(dir_.Join("node/state"), dir_.Join("D/link"));
  }

  testing::TempDir dir_;
  std::string pin_root_, pin_;
};

TEST_F(PinTest, APinHoldsTheCheckedDirectoryWhateverThePathNamesLater) {
  {
    PinSet pins;
    ASSERT_OK(pins.Pin(dir_.Join("D/link"), pin_));
    Swap();
    // What a start resolves now is still the tenant's own directory.
    EXPECT_TRUE(fs::exists(pin_ + "/mine"));
    EXPECT_FALSE(fs::exists(pin_ + "/secret"));
  }
  // Taken down with its set: the pin is an empty directory of the node's again.
  EXPECT_TRUE(fs::is_empty(pin_));
}

TEST_F(PinTest, ASwapBeforeThePinIsRefused) {
  Swap();
  PinSet pins;
  auto st = pins.Pin(dir_.Join("D/link"), pin_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("symbolic link"), std::string::npos) << st.error().message();
  EXPECT_TRUE(fs::is_empty(pin_));
}

// The owner is checked on what the pin's walk opened: a source that passed the create's check
// and was swapped afterwards for a folder of another account (here root's) is not bound.
TEST_F(PinTest, ASourceOfAnotherAccountByThePinsTimeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other accounts";
  const SourceOwner op{3000042, 65534};
  ASSERT_EQ(::chown(dir_.Join("D/link").c_str(), op.uid, op.gid), 0);
  {
    PinSet pins;
    ASSERT_OK(pins.Pin(dir_.Join("D/link"), pin_, "", &op));
  }
  fs::rename(dir_.Join("D/link"), dir_.Join("D/old"));
  fs::create_directories(dir_.Join("D/link"));  // root's, as the node's state is
  PinSet pins;
  auto st = pins.Pin(dir_.Join("D/link"), pin_, "", &op);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorReason::kMountRefused));
  EXPECT_NE(st.error().message().find("is owned by uid 0"), std::string::npos)
      << st.error().message();
  EXPECT_TRUE(fs::is_empty(pin_));
}

TEST_F(PinTest, LeftoverPinsAreTakenDownAndRemovedPinsLeaveNoDirectory) {
  PinSet* leaked = new PinSet;  // a start that never finished (the process died)
  ASSERT_OK(leaked->Pin(dir_.Join("D/link"), pin_));
  ASSERT_TRUE(fs::exists(pin_ + "/mine"));
  ClearPins(pin_root_);
  EXPECT_TRUE(fs::is_empty(pin_));
  EXPECT_TRUE(fs::exists(dir_.Join("D/link/mine")));  // the tenant's files stay
  RemovePins(pin_root_, "c");
  EXPECT_FALSE(fs::exists(pin_root_ + "/c"));
  delete leaked;  // its take-down finds nothing mounted any more
}

// A pinned source is mounted onto itself nosuid,nodev first: what the container leaves there is
// inert on the host's path too, and a second start adds no mount.
TEST_F(PinTest, APinnedSourceIsInertOnTheHostAndStaysOneMount) {
  const std::string src = dir_.Join("E");
  const std::string list = InertListPath(pin_root_);
  if (Inert(src)) GTEST_SKIP() << "the temporary directory is nosuid,nodev already";
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    PinSet pins;
    ASSERT_OK(pins.Pin(src, pin_, list));
    EXPECT_TRUE(Inert(src));
    EXPECT_TRUE(Inert(pin_));
    EXPECT_EQ(MountsAt(src), 1);
  }
  // A tree made inert as a whole covers what lies in it: no mount of its own for its sources.
  const std::string tree = dir_.Join("node");
  ASSERT_OK(MakeTreeInert(tree, list));
  ASSERT_OK(MakeTreeInert(tree, list));
  EXPECT_EQ(MountsAt(tree), 1);
  EXPECT_OK(MakeTreeInert(dir_.Join("missing"), list));
  // The host restarts: its mounts end, the files below them stay. The list brings the mounts
  // back, once each.
  ClearPins(dir_.path());
  ASSERT_FALSE(Inert(src));
  ReapplyInert(list);
  ReapplyInert(list);
  EXPECT_TRUE(Inert(src));
  EXPECT_TRUE(Inert(tree));
  EXPECT_EQ(MountsAt(src), 1);
  EXPECT_EQ(MountsAt(tree), 1);
}

TEST_F(PinTest, AFileSourceIsPinnedAsAFileAndNeverMadeAgainAsADirectory) {
  const std::string file = dir_.Join("D/site.conf");
  const std::string pin = PinPath(pin_root_, "c", 1);
  std::ofstream(file) << "listen 80";
  {
    PinSet pins;
    ASSERT_OK(pins.Pin(file, pin));
    std::ifstream in(pin);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "listen 80");
  }
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* message;
  } cases[] = {
      {"removed", [&] { fs::remove(file); }, "is missing"},
      {"a directory now", [&] { fs::create_directory(file); }, "is no longer a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    PinSet pins;
    auto st = pins.Pin(file, pin);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.message), std::string::npos) << st.error().message();
  }
  EXPECT_TRUE(fs::is_directory(file));  // made by the case, not by a start
  fs::remove(file);
  {
    PinSet pins;
    ASSERT_FALSE(pins.Pin(file, pin));
  }
  EXPECT_FALSE(fs::exists(file));
  // A directory source whose directory went is made again, as before.
  fs::rename(dir_.Join("D/link"), dir_.Join("D/gone"));
  PinSet pins;
  EXPECT_OK(pins.Pin(dir_.Join("D/link"), pin_));
  EXPECT_TRUE(fs::is_directory(dir_.Join("D/link")));
}

TEST_F(PinTest, FilePinsAreRemovedWithTheirContainer) {
  ASSERT_TRUE(fs::is_regular_file(PinPath(pin_root_, "c", 1)));
  RemovePins(pin_root_, "c");
  EXPECT_FALSE(fs::exists(pin_root_ + "/c"));
}

}  // namespace
}  // namespace vt::docker
