#include "ftp/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "ftp/paths.h"
#include "testing/assert_ok.h"
#include "testing/fault_fs.h"
#include "testing/temp_dir.h"

namespace vt::ftp {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A session root with a directory "docs" holding a file, and a directory outside the root.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(root_path_.c_str(), 0750), 0);
    ASSERT_EQ(::mkdir((root_path_ + "/docs").c_str(), 0750), 0);
    ASSERT_EQ(::mkdir(outside_.c_str(), 0750), 0);
    std::ofstream(root_path_ + "/docs/a.txt") << "inside";
    std::ofstream(outside_ + "/a.txt") << "outside";
    auto r = Root::Open(root_path_);
    ASSERT_OK(r);
    root_.emplace(std::move(r).value());
  }
  // What a client path maps to now.
  std::string Map(std::string_view client) const {
    return ResolveChrootPath("/", client, root_path_).path;
  }
  // Swaps "docs" for a link to the outside directory, as another program may at any moment.
  void SwapDocsForLink() {
    ASSERT_EQ(::rename((root_path_ + "/docs").c_str(), dir_.Join("docs-moved").c_str()), 0);
    ASSERT_EQ(::symlink(outside_.c_str(), (root_path_ + "/docs").c_str()), 0);
  }

  testing::TempDir dir_;
  const std::string root_path_ = dir_.Join("root");
  const std::string outside_ = dir_.Join("outside");
  std::optional<Root> root_;
};

TEST_F(RootTest, RelativePathsAndTheClientsView) {
  EXPECT_EQ(root_->Rel(root_path_), ".");
  EXPECT_EQ(root_->Rel(root_path_ + "/docs/a.txt"), "docs/a.txt");
  EXPECT_EQ(root_->Rel(root_path_ + "x/a"), ".");  // not below the root
  EXPECT_EQ(root_->Shown(root_path_), "/");
  EXPECT_EQ(root_->Shown(root_path_ + "/docs"), "/docs");
}

TEST_F(RootTest, APathMappedBeforeADirectoryBecameALinkNeverLeavesTheRoot) {
  // Every mapping is made while "docs" is still a directory; the operations come after the swap.
  const std::string file = Map("docs/a.txt");
  const std::string dir = Map("docs");
  const std::string fresh = Map("docs/new");
  ASSERT_EQ(file, root_path_ + "/docs/a.txt");
  SwapDocsForLink();

  EXPECT_FALSE(root_->OpenAt(file, O_RDONLY));
  EXPECT_FALSE(root_->Stat(file));
  EXPECT_FALSE(root_->OpenAt(dir, O_RDONLY | O_DIRECTORY));
  auto made = root_->MakeDir(fresh, 0750);
  ASSERT_FALSE(made);
  // The error shows the client's path, not the host's.
  EXPECT_EQ(made.error().message(), "mkdir /docs/new: " + std::string(std::strerror(EXDEV)));
  EXPECT_FALSE(root_->Remove(file));
  EXPECT_FALSE(root_->RenameNoReplace(file, Map("taken.txt")));
  EXPECT_FALSE(root_->RenameNoReplace(Map("docs"), fresh));
  EXPECT_FALSE(root_->OpenParent(fresh));

  EXPECT_EQ(Slurp(outside_ + "/a.txt"), "outside");
  EXPECT_FALSE(Exists(outside_ + "/new"));
  EXPECT_FALSE(Exists(root_path_ + "/taken.txt"));
  // The link itself is an entry of the root: removing it removes the link only.
  ASSERT_OK(root_->Remove(dir));
  EXPECT_FALSE(Exists(root_path_ + "/docs"));
  EXPECT_EQ(Slurp(outside_ + "/a.txt"), "outside");
}

TEST_F(RootTest, RenamesNeverReplace) {
  std::ofstream(root_path_ + "/b.txt") << "b";
  ASSERT_EQ(::mkdir((root_path_ + "/sub").c_str(), 0750), 0);
  struct Case {
    const char* from;
    const char* to;
  };
  for (const Case& c : {Case{"b.txt", "docs/a.txt"}, Case{"b.txt", "sub"}, Case{"sub", "docs"},
                        Case{"b.txt", "b.txt"}}) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    auto renamed = root_->RenameNoReplace(Map(c.from), Map(c.to));
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(renamed.error().Is(base::ErrorCode::kAlreadyExists)) << renamed.error().message();
  }
  EXPECT_EQ(Slurp(root_path_ + "/docs/a.txt"), "inside");
  EXPECT_EQ(Slurp(root_path_ + "/b.txt"), "b");
  ASSERT_OK(root_->RenameNoReplace(Map("b.txt"), Map("docs/b.txt")));
  EXPECT_EQ(Slurp(root_path_ + "/docs/b.txt"), "b");
  EXPECT_FALSE(Exists(root_path_ + "/b.txt"));
  auto missing = root_->RenameNoReplace(Map("gone"), Map("docs/c.txt"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrorCode::kNotFound));
}

TEST_F(RootTest, MakeDirAndRemoveAnswers) {
  std::ofstream(root_path_ + "/file") << "x";
  struct Case {
    const char* client;
    std::optional<base::ErrorCode> code;  // none: made
    const char* message;
  };
  const Case cases[] = {
      {"new", std::nullopt, ""},
      {"docs", base::ErrorCode::kAlreadyExists, ""},
      {"/", base::ErrorCode::kAlreadyExists, ""},
      {"file/sub", base::ErrorCode::kInvalidArgument, "mkdir /file/sub: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    auto made = root_->MakeDir(Map(c.client), 0750);
    if (!c.code) {
      EXPECT_OK(made);
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().Is(*c.code)) << made.error().message();
    if (*c.message != '\0') {
      EXPECT_EQ(made.error().message(), c.message);
    }
  }
  // A parent that went away after the mapping.
  const std::string deeper = Map("new/deeper");
  ASSERT_EQ(::rmdir((root_path_ + "/new").c_str()), 0);
  auto gone = root_->MakeDir(deeper, 0750);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(base::ErrorCode::kNotFound));

  EXPECT_FALSE(root_->Remove(Map("docs")));  // not empty
  ASSERT_OK(root_->Remove(Map("docs/a.txt")));
  ASSERT_OK(root_->Remove(Map("docs")));
  EXPECT_FALSE(root_->Remove(root_path_));  // the root itself
  EXPECT_TRUE(Exists(root_path_));
}

// A rename is on disk before it is reported, within a directory and across two: a power cut
// right after it keeps the new names; a failed directory sync is reported.
TEST_F(RootTest, RenamesSurviveAPowerCut) {
  ASSERT_EQ(::mkdir((root_path_ + "/other").c_str(), 0750), 0);
  std::ofstream(root_path_ + "/b.txt") << "bee";
  {
    testing::FaultFs fs;
    ASSERT_OK(root_->RenameNoReplace(Map("docs/a.txt"), Map("docs/a2.txt")));
    ASSERT_OK(root_->RenameNoReplace(Map("b.txt"), Map("other/b.txt")));
    fs.PowerCut();
  }
  EXPECT_EQ(Slurp(root_path_ + "/docs/a2.txt"), "inside");
  EXPECT_EQ(Slurp(root_path_ + "/other/b.txt"), "bee");
  EXPECT_FALSE(Exists(root_path_ + "/docs/a.txt"));
  EXPECT_FALSE(Exists(root_path_ + "/b.txt"));
  testing::FaultFs fs;
  fs.FailOn(testing::FaultFs::Op::kSyncDir);
  EXPECT_FALSE(root_->RenameNoReplace(Map("docs/a2.txt"), Map("docs/a3.txt")));
}

TEST(RootNoneTest, EveryOperationFails) {
  testing::TempDir dir;
  const Root none = Root::None(dir.path());
  EXPECT_FALSE(none.OpenAt(dir.path(), O_PATH));
  EXPECT_FALSE(none.MakeDir(dir.Join("x"), 0750));
  EXPECT_FALSE(Exists(dir.Join("x")));
}

}  // namespace
}  // namespace vt::ftp
