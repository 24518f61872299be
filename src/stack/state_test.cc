#include "stack/state.h"

#include <gtest/gtest.h>

#include "testing/assert_ok.h"
#include "testing/fault_fs.h"
#include "testing/temp_dir.h"

namespace vt::stack {
namespace {

using Op = testing::FaultFs::Op;

std::string StatusOnDisk(const std::string& path) {
  auto s = LoadStateFile(path);
  return s ? s->status : "<" + s.error().message() + ">";
}

// A saved record is on disk once SaveStateFile returns, so a power cut right after it keeps it;
// a save whose step fails is reported, and after the power cut the previous record is there.
TEST(StateFileTest, ASavedRecordSurvivesAPowerCutAndAFailedOneLeavesThePrevious) {
  testing::TempDir dir;
  const std::string path = dir.Join("web/state.json");
  ASSERT_OK(SaveStateFile(path, State{.name = "web", .status = "running"}));
  {
    testing::FaultFs fs;
    ASSERT_OK(SaveStateFile(path, State{.name = "web", .status = "stopped"}));
    fs.PowerCut();
  }
  EXPECT_EQ(StatusOnDisk(path), "stopped");

  for (const Op op : {Op::kWrite, Op::kSync, Op::kRename, Op::kSyncDir}) {
    SCOPED_TRACE(static_cast<int>(op));
    testing::FaultFs fs;
    fs.FailOn(op);
    base::Status st = SaveStateFile(path, State{.name = "web", .status = "deleted"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("write state temp file: ", 0), 0u) << st.error().message();
    fs.PowerCut();
    EXPECT_EQ(StatusOnDisk(path), "stopped");
  }
}

}  // namespace
}  // namespace vt::stack
