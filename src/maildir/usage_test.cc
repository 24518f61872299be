#include "maildir/usage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/files.h"
#include "maildir/maildir.h"
#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::maildir {
namespace {

namespace fs = std::filesystem;
constexpr auto kNow = std::chrono::nanoseconds(0);  // directories count as settled at once

class UsageTest : public ::testing::Test {
 public:
  std::string Box(const std::string& sub) const {
    return dir_.path() + "/example.com/alice/Maildir/" + sub;
  }
  void Put(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::app) << data;
  }
  // A node's run: its Maildir measures the mailbox, takes one delivery and saves at its stop.
  void RunAndStop() {
    fs::remove_all(dir_.path() + "/example.com");
    Maildir md(dir_.path(), Maildir::kUsageRefresh, kNow);
    ASSERT_OK(md.Init("example.com", "alice"));
    Put(Box("cur/a"), "12345");
    ASSERT_EQ(*md.Quota("example.com", "alice"), 5);
    ASSERT_OK(md.Deliver("example.com", "alice", "1234567", 1));
    ASSERT_OK(md.SaveUsage());
  }
  int64_t QuotaAfterStart() {
    Maildir md(dir_.path(), Maildir::kUsageRefresh, kNow);
    return *md.Quota("example.com", "alice");
  }

  testing::TempDir dir_;
};

// A message grown in place changes no directory: what Quota gives after the start shows whether
// it walked (counting the growth) or took the figure saved at the stop.
TEST_F(UsageTest, TheFigureSavedAtTheStopServesTheFirstQuotaAfterTheStart) {
  RunAndStop();
  Put(Box("cur/a"), "grown");
  EXPECT_EQ(QuotaAfterStart(), 12);
}

TEST_F(UsageTest, AnyChangeOfTheTreeWhileStoppedMeansAWalk) {
  struct Case {
    const char* name;
    std::function<void(UsageTest&)> change;
  };
  const Case cases[] = {
      {"a message added", [](UsageTest& t) { t.Put(t.Box("new/b"), "123"); }},
      {"a message removed", [](UsageTest& t) { fs::remove(t.Box("cur/a")); }},
      {"a folder made", [](UsageTest& t) { t.Put(t.Box("Archive/x/y"), "123"); }},
      {"the usage file damaged",
       [](UsageTest& t) {
         std::ofstream(t.dir_.path() + "/" + std::string(internal::kUsageFile), std::ios::app)
             << "garbage\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunAndStop();
    Put(Box("cur/a"), "grown");  // counted only by a walk
    c.change(*this);
    const int64_t walked = *internal::UsageBook::Walk(dir_.path() + "/example.com/alice/Maildir");
    EXPECT_EQ(QuotaAfterStart(), walked);
  }
}

// A mailbox changed just before the stop is saved once its directories have settled; one
// removed and made again is walked.
TEST_F(UsageTest, ChangesJustBeforeTheStopAreSavedAfterAWaitAndRemovalsForgotten) {
  {
    Maildir md(dir_.path(), Maildir::kUsageRefresh, std::chrono::milliseconds(50));
    ASSERT_OK(md.Init("example.com", "alice"));
    Put(Box("cur/a"), "12345");
    ASSERT_EQ(*md.Quota("example.com", "alice"), 5);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_OK(md.SaveUsage());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  }
  Put(Box("cur/a"), "grown");
  EXPECT_EQ(QuotaAfterStart(), 5);

  RunAndStop();
  {
    Maildir md(dir_.path(), Maildir::kUsageRefresh, kNow);
    ASSERT_OK(md.Remove("example.com", "alice"));
    ASSERT_OK(md.Init("example.com", "alice"));
    EXPECT_EQ(*md.Quota("example.com", "alice"), 0);
  }
}

}  // namespace
}  // namespace vt::maildir
