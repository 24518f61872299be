/*
 * Checks the grading of free space, the write probe and the choice between them. Figures are
 * passed in as lambdas, so low and full disks need no real file system in that state, while the
 * probe and statvfs run against a temporary directory.
 */
#include "ops/health_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::ops {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

// Each limit is tested one byte below and exactly on it, because the comparison is strict: 20 MiB
// itself is already "warning" and 100 MiB is "ok".
TEST(DiskSpaceTest, Thresholds) {
  struct Case {
    int64_t available;
    std::string_view want;
  } cases[] = {
      {0, "critical"},        {19 * kMiB, "critical"},  {20 * kMiB - 1, "critical"},
      {20 * kMiB, "warning"}, {99 * kMiB, "warning"},   {100 * kMiB - 1, "warning"},
      {100 * kMiB, "ok"},     {int64_t{1} << 50, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.available);
    EXPECT_EQ(ClassifyAvailableBytes(c.available), c.want);
  }
}

TEST(DiskSpaceTest, ProbeCreatesExclusivelyAndCleansUp) {
  testing::TempDir dir;
  // Spelled out instead of using kDiskProbeName, so a changed constant fails the test: the link
  // planted under this name would then survive the probe.
  const std::string probe = dir.Join(".disk_check_temp");
  EXPECT_TRUE(ProbeWritable(dir.path()));
  EXPECT_FALSE(base::FileExists(probe));

  // A link planted at the probe's name is removed, never written through.
  const std::string target = dir.Join("target");
  ASSERT_OK(base::WriteFileAtomic(target, "keep me", 0644));
  ASSERT_EQ(::symlink(target.c_str(), probe.c_str()), 0);
  EXPECT_TRUE(ProbeWritable(dir.path()));
  struct stat st;
  // lstat examines the name itself, so even a dangling link left behind would be noticed.
  EXPECT_NE(::lstat(probe.c_str(), &st), 0);
  EXPECT_EQ(*base::ReadFile(target), "keep me");

  EXPECT_FALSE(ProbeWritable(dir.Join("absent")));
  auto refused = ProbeWrite(dir.Join("absent"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the data directory does not take a write: " + std::string(std::strerror(ENOENT)));
  // Root normally writes regardless of the permission bits, so the read-only case would not hold
  // for it.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    EXPECT_FALSE(ProbeWritable(dir.path()));
    ::chmod(dir.path().c_str(), 0755);
  }
}

TEST(DiskSpaceTest, ChecksADirectory) {
  testing::TempDir dir;
  const std::string absent = dir.Join("absent");
  // An empty optional is what AvailableBytes returns when statvfs fails.
  const AvailableFn unqueryable = [](const std::string&) { return std::optional<int64_t>(); };
  struct Case {
    const char* what;
    std::string dir;
    AvailableFn available;
    std::string_view want;
  } cases[] = {
      {"plenty", dir.path(), [](const std::string&) { return std::optional(int64_t{1} << 40); },
       "ok"},
      {"50 MiB", dir.path(), [](const std::string&) { return std::optional(50 * kMiB); },
       "warning"},
      {"10 MiB", dir.path(), [](const std::string&) { return std::optional(10 * kMiB); },
       "critical"},
      {"full", dir.path(), [](const std::string&) { return std::optional(int64_t{0}); },
       "critical"},
      // No figures: the probe decides.
      {"no figures, writable", dir.path(), unqueryable, "ok"},
      {"no figures, no directory", absent, unqueryable, "critical"},
      {"no directory configured", "", unqueryable, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // For the empty directory the reader is not called; asked then keeps this initial empty
    // string, which equals c.dir.
    std::string asked;
    const AvailableFn recorded = [&](const std::string& d) {
      asked = d;
      return c.available(d);
    };
    EXPECT_EQ(CheckDiskSpaceAt(c.dir, recorded), c.want);
    EXPECT_EQ(asked, c.dir);  // the directory given is the one measured
  }
  EXPECT_TRUE(AvailableBytes(dir.path()).has_value());
  EXPECT_FALSE(AvailableBytes(absent).has_value());
}

}  // namespace
}  // namespace vt::ops
