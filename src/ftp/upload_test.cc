#include "ftp/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/assert_ok.h"
#include "testing/fault_fs.h"
#include "testing/temp_dir.h"

namespace vt::ftp {
namespace {

using Op = testing::FaultFs::Op;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class UploadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_fd_ = base::Fd(::open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_fd_.valid());
  }
  base::Status Upload(const std::string& name, std::string_view data, int64_t offset = 0) {
    VT_ASSIGN_OR_RETURN(UploadFile f, UploadFile::Open(dir_fd_.get(), name, "/" + name, offset));
    VT_TRY(f.Write(data));
    return f.Finish();
  }

  testing::TempDir dir_;
  base::Fd dir_fd_;
};

// A finished upload is on disk under its name, a new one and one that replaces a file alike,
// and a resumed one too: a power cut right after Finish loses none of it.
TEST_F(UploadFileTest, FinishedUploadsSurviveAPowerCut) {
  std::ofstream(dir_.Join("old.txt")) << "earlier";
  ASSERT_EQ(::chmod(dir_.Join("old.txt").c_str(), 0604), 0);
  {
    testing::FaultFs fs;
    ASSERT_OK(Upload("new.txt", "fresh"));
    ASSERT_OK(Upload("old.txt", "replaced"));
    ASSERT_OK(Upload("new.txt", "-resumed", 5));
    fs.PowerCut();
  }
  EXPECT_EQ(ReadWhole(dir_.Join("new.txt")), "fresh-resumed");
  EXPECT_EQ(ReadWhole(dir_.Join("old.txt")), "replaced");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("old.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"new.txt", "old.txt"}));
}

// A failed write or sync is reported and leaves the earlier file whole with no temporary; an
// upload never finished leaves nothing under its name.
TEST_F(UploadFileTest, FailuresLeaveTheEarlierFile) {
  std::ofstream(dir_.Join("keep.txt")) << "kept";
  for (const Op op : {Op::kWrite, Op::kSync, Op::kRename}) {
    SCOPED_TRACE(static_cast<int>(op));
    testing::FaultFs fs;
    fs.FailOn(op);
    EXPECT_FALSE(Upload("keep.txt", "lost"));
    EXPECT_EQ(ReadWhole(dir_.Join("keep.txt")), "kept");
    EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"keep.txt"});
  }
  {
    testing::FaultFs fs;
    fs.FailOn(Op::kWrite, 1, ENOSPC);
    auto full = Upload("keep.txt", "lost");
    ASSERT_FALSE(full);
    // The session answers a full disk as such.
    EXPECT_TRUE(full.error().Is(base::ErrorCode::kResourceExhausted));
  }
  {
    auto f = UploadFile::Open(dir_fd_.get(), "half.txt", "/half.txt", 0);
    ASSERT_OK(f);
    ASSERT_OK(f->Write("half"));
  }
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"keep.txt"});
}

TEST_F(UploadFileTest, WhatIsNeverWrittenTo) {
  ASSERT_EQ(::mkdir(dir_.Join("sub").c_str(), 0750), 0);
  ASSERT_EQ(::symlink("keep.txt", dir_.Join("link").c_str()), 0);
  std::ofstream(dir_.Join("short.txt")) << "abc";
  struct Case {
    std::string name;
    int64_t offset;
    base::ErrorCode code;
  };
  for (const Case& c : {Case{"sub", 0, base::ErrorCode::kFailedPrecondition},
                        Case{"link", 0, base::ErrorCode::kFailedPrecondition},
                        Case{"missing.txt", 1, base::ErrorCode::kInvalidArgument},
                        Case{"short.txt", 4, base::ErrorCode::kInvalidArgument}}) {
    SCOPED_TRACE(c.name);
    auto f = UploadFile::Open(dir_fd_.get(), c.name, "/" + c.name, c.offset);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(c.code)) << f.error().message();
  }
  EXPECT_EQ(ReadWhole(dir_.Join("short.txt")), "abc");
  // Stopped at the cap: a resumed file goes back to its offset.
  auto f = UploadFile::Open(dir_fd_.get(), "short.txt", "/short.txt", 2);
  ASSERT_OK(f);
  ASSERT_OK(f->Write("zzzz"));
  f->Abandon();
  EXPECT_EQ(ReadWhole(dir_.Join("short.txt")), "ab");
}

}  // namespace
}  // namespace vt::ftp
