#include "docker/pins.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::docker {
namespace {

namespace fs = std::filesystem;

// A tenant's directory D (below /tmp, an allowed root) holding "link", a directory with a file
// of its own, and a directory of the node's with a secret; pins below the node's directory.
class PinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pin_root_ = dir_.Join("node/pins");
    fs::create_directories(dir_.Join("node/state"));
    std::ofstream(dir_.Join("node/state/secret")) << "node";
    fs::create_directories(dir_.Join("D/link"));
    std::ofstream(dir_.Join("D/link/mine")) << "tenant";
    if (auto can = CheckCanPin(pin_root_); !can) {
      GTEST_SKIP() << "cannot bind-mount here: " << can.error().message();
    }
    ASSERT_OK(MakePins(pin_root_, "c", 1));
    pin_ = PinPath(pin_root_, "c", 0);
  }
  void TearDown() override {
    if (!pin_root_.empty()) ClearPins(pin_root_);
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

}  // namespace
}  // namespace vt::docker
