#include "base/tree.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::base {
namespace {

// Every way of naming the root itself is refused by the calls that remove or rename an entry of
// its parent, and the root's contents stay: a removal of the root would otherwise empty it
// before the last step failed.
TEST(TreeTest, TheRootIsNeverRemovedOrRenamed) {
  testing::TempDir dir;
  ASSERT_OK(WriteFileAtomic(dir.Join("kept"), "data", 0640));
  auto tree = Tree::Open(dir.path(), false);
  ASSERT_OK(tree);
  for (const char* root : {"", ".", "/", "./", "a/..", "//"}) {
    SCOPED_TRACE(std::string("root as \"") + root + "\"");
    EXPECT_FALSE(tree->OpenParent(root));
    EXPECT_FALSE(tree->Remove(root));
    EXPECT_FALSE(tree->RemoveAll(root));
    EXPECT_FALSE(tree->Rename(root, "elsewhere", false));
    EXPECT_EQ(*ReadFile(dir.Join("kept")), "data");
  }
  ASSERT_OK(tree->RemoveAll("kept"));
  EXPECT_FALSE(ReadFile(dir.Join("kept")));
}

}  // namespace
}  // namespace vt::base
