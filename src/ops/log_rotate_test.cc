/*
 * Checks rotation, removal by age and the hourly task on real files in a temporary directory. The
 * fixture's helpers build a log of a chosen size and read back sizes and text, so the tests judge
 * what is left on disk. Ages come from modification times set by hand and compared with a fake
 * clock, and a failing deletion is injected through a replaced file system. The upkeep test runs
 * the task itself, and waits until it sleeps before looking at the files.
 */
#include "ops/log_rotate.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/fs.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/fault_fs.h"
#include "testing/temp_dir.h"

namespace vt::ops {
namespace {

using ::testing::HasSubstr;

class PanelLogTest : public ::testing::Test {
 protected:
  std::string Log(const std::string& suffix = "") { return dir_.Join("vantrell.log" + suffix); }

  void Write(const std::string& path, const std::string& text, mode_t mode = 0640) {
    ASSERT_OK(base::WriteFileAtomic(path, text, mode));
  }

  // A log of `size` bytes that begins with `head`.
  void WriteLogOfSize(off_t size, const std::string& head = "first line\n") {
    Write(Log(), head);
    // Growing the file with truncate adds zero bytes without writing them, so a 10 MiB log costs
    // next to nothing.
    ASSERT_EQ(::truncate(Log().c_str(), size), 0);
  }

  // An unreadable file yields a marker text, so a comparison fails with a clear message instead of
  // ending the test run.
  std::string Read(const std::string& path) { return base::ReadFile(path).value_or("<absent>"); }

  // A missing file gives -1, which keeps it apart from an emptied log of size 0.
  static off_t Size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }

  testing::TempDir dir_;
};

TEST_F(PanelLogTest, RotatesFromTenMiB) {
  // The two sizes sit on either side of the limit: 10485759 bytes stay in place, 10485760 are
  // rotated.
  struct Case {
    off_t size;
    bool rotated;
  } cases[] = {{kPanelLogRotateBytes - 1, false}, {kPanelLogRotateBytes, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ::unlink(Log(".1").c_str());
    WriteLogOfSize(c.size);
    ASSERT_OK(RotatePanelLog(dir_.path()));
    EXPECT_EQ(base::FileExists(Log(".1")), c.rotated);
    EXPECT_EQ(Size(Log()), c.rotated ? 0 : c.size);
    if (c.rotated) {
      EXPECT_EQ(Size(Log(".1")), c.size);
    }
  }
}

TEST_F(PanelLogTest, ShiftsGenerationsAndTruncatesInPlace) {
  // Each generation holds its own number, so the shift can be read from the contents: "gen1" must
  // end up in ".2", and "gen5" must be gone.
  for (int n = 1; n <= 5; ++n) Write(Log("." + std::to_string(n)), "gen" + std::to_string(n));
  WriteLogOfSize(kPanelLogRotateBytes, "live\n");
  struct stat before;
  ASSERT_EQ(::stat(Log().c_str(), &before), 0);
  // The outside writer holds the log open for appending across the rotation.
  const int writer = ::open(Log().c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);

  ASSERT_OK(RotatePanelLog(dir_.path()));
  // With O_APPEND the write goes to the current end of the file, which is offset 0 after the
  // truncation.
  ASSERT_EQ(::write(writer, "after\n", 6), 6);
  ::close(writer);

  EXPECT_EQ(Read(Log()), "after\n");
  struct stat after;
  ASSERT_EQ(::stat(Log().c_str(), &after), 0);
  // The same inode number shows that the log was emptied, not replaced by a new file that the open
  // descriptor would miss.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Read(Log(".1")).substr(0, 5), "live\n");
  EXPECT_EQ(Size(Log(".1")), kPanelLogRotateBytes);
  EXPECT_EQ(Read(Log(".2")), "gen1");
  EXPECT_EQ(Read(Log(".3")), "gen2");
  EXPECT_EQ(Read(Log(".4")), "gen3");
  EXPECT_EQ(Read(Log(".5")), "gen4");
  EXPECT_FALSE(base::FileExists(Log(".6")));

  struct stat gen1;
  ASSERT_EQ(::stat(Log(".1").c_str(), &gen1), 0);
  EXPECT_EQ(gen1.st_mode & 0777, 0640u);  // The copy keeps the log's mode.
}

TEST_F(PanelLogTest, RotationEdgeCases) {
  // No directory, no log: nothing to do.
  EXPECT_OK(RotatePanelLog(dir_.Join("absent")));
  EXPECT_OK(RotatePanelLog(dir_.path()));

  // A symbolic link in the log's place is refused, its target untouched.
  const std::string target = dir_.Join("elsewhere");
  Write(target, "precious");
  // The target is grown to the limit so that rotation gets past the size check and the refusal
  // comes from the copy step.
  ASSERT_EQ(::truncate(target.c_str(), kPanelLogRotateBytes), 0);
  ASSERT_EQ(::symlink(target.c_str(), Log().c_str()), 0);
  auto st = RotatePanelLog(dir_.path());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("copy log: open " + Log()));
  EXPECT_EQ(Size(target), kPanelLogRotateBytes);
  EXPECT_FALSE(base::FileExists(Log(".1")));
}

TEST_F(PanelLogTest, CleanupRemovesOnlyOldPanelLogs) {
  testing::FakeClock clock;
  const base::Time now = clock.Now();
  auto age = [&](const std::string& path, int days) {
    const base::Time t = now - std::chrono::hours(24 * days);
    const struct timespec times[2] = {{t.Unix(), 0}, {t.Unix(), 0}};
    // The time is set on the entry itself, not on what a link points to.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  // The ages 31 and 29 days lie around the 30-day limit. The other rows are old enough to go but
  // must stay: "vantrell.logs" and "audit.log" do not fit the name pattern, and "vantrell.log.old"
  // fits it but is a directory.
  struct Entry {
    const char* name;
    int days;
    bool dir;
    bool kept;
  } entries[] = {
      {"vantrell.log", 31, false, false},  {"vantrell.log.3", 31, false, false},
      {"vantrell.log.2", 29, false, true}, {"audit.log", 40, false, true},
      {"vantrell.logs", 40, false, true},  {"vantrell.log.old", 40, true, true},
  };
  for (const auto& e : entries) {
    const std::string path = dir_.Join(e.name);
    if (e.dir) {
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    } else {
      Write(path, "x");
    }
    // The age is set last, since writing the file gives it a fresh modification time.
    age(path, e.days);
  }
  ASSERT_OK(CleanupOldPanelLogs(dir_.path(), kPanelLogMaxAge, clock));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(base::FileExists(dir_.Join(e.name)), e.kept);
  }

  // Unlike rotation, cleanup reports a missing directory as an error.
  auto missing = CleanupOldPanelLogs(dir_.Join("absent"), kPanelLogMaxAge, clock);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + dir_.Join("absent") + ": No such file or directory");
}

TEST_F(PanelLogTest, CleanupStopsAtTheFirstFailedDeletion) {
  testing::FakeClock clock;
  const std::string logs = dir_.Join("logs");
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  Write(logs + "/vantrell.log.1", "x");
  const base::Time old = clock.Now() - std::chrono::hours(24 * 40);
  const struct timespec times[2] = {{old.Unix(), 0}, {old.Unix(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (logs + "/vantrell.log.1").c_str(), times, 0), 0);
  // An injected failure also works when the tests run as root, whom directory permissions would
  // not stop.
  testing::FaultFs faults;
  faults.FailOn(testing::FaultFs::Op::kUnlink, 1, EACCES);
  base::Status st;
  {
    // The faulty file system is in place for the cleanup call alone; the checks below run after
    // the scope has ended.
    base::ScopedFileSystem scope(&faults);
    st = CleanupOldPanelLogs(logs, kPanelLogMaxAge, clock);
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::FileExists(logs + "/vantrell.log.1"));
  EXPECT_THAT(st.error().message(), HasSubstr("remove old log vantrell.log.1: "));
}

TEST_F(PanelLogTest, UpkeepRunsHourlyFirstAfterOneHour) {
  // The clock starts at the real time because the files written here carry real modification
  // times, which cleanup compares with it.
  testing::FakeClock clock(base::Time::Now());
  WriteLogOfSize(kPanelLogRotateBytes);
  // This file shows the order within a pass: rotation moves it from ".4" to ".5" with its old
  // modification time, then cleanup deletes it there.
  Write(Log(".4"), "old");
  const base::Time old = clock.Now() - std::chrono::hours(24 * 40);
  const struct timespec times[2] = {{old.Unix(), 0}, {old.Unix(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Log(".4").c_str(), times, 0), 0);

  auto upkeep = NewPanelLogUpkeep([this] { return dir_.path(); }, clock);
  const auto started = clock.Monotonic();
  upkeep->Start();
  // The deadline can be read once the task has reached its first sleep.
  ASSERT_TRUE(clock.AwaitSleeps(1));
  EXPECT_EQ(clock.LastSleepDeadline(), started + std::chrono::hours(1));
  EXPECT_FALSE(base::FileExists(Log(".1")));  // Nothing at start.

  clock.Advance(std::chrono::hours(1));
  // The second sleep begins after the pass has ended, so the checks below do not race with it.
  ASSERT_TRUE(clock.AwaitSleeps(2));
  EXPECT_EQ(Size(Log(".1")), kPanelLogRotateBytes);
  EXPECT_EQ(Size(Log()), 0);
  EXPECT_FALSE(base::FileExists(Log(".4")));
  EXPECT_FALSE(base::FileExists(Log(".5")));
  EXPECT_EQ(clock.LastSleepDeadline(), started + std::chrono::hours(2));
  upkeep->Stop();
}

TEST(PanelLogDirTest, DefaultsWhenEmpty) {
  EXPECT_EQ(PanelLogDir(""), "/var/log/morvek");
  EXPECT_EQ(PanelLogDir("/srv/logs"), "/srv/logs");
}

}  // namespace
}  // namespace vt::ops
