#include "process/group_ledger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "process/spawn.h"
#include "testing/assert_ok.h"
#include "testing/fault_fs.h"
#include "testing/temp_dir.h"

namespace vt::process {
namespace {

using std::chrono::seconds;

TEST(ProcIdentityTest, Fields) {
  const std::string tail = " 1 4242 4242 0 -1 4194560 10 0 0 0 150 50 0 0 20 0 1 0 987654 0 0";
  struct Case {
    std::string text;
    std::optional<char> state;
    int64_t pgrp = 0;
    uint64_t start = 0;
  };
  const Case cases[] = {
      {"4242 (sleep) S" + tail, 'S', 4242, 987654},
      {"4243 (a ) (b) Z" + tail, 'Z', 4242, 987654},  // the last ")" ends the name
      {"4242 (sleep) S 1 4242 4242", std::nullopt},
      {"4242 sleep S" + tail, std::nullopt},
      {"4242 (sleep) S 1 x 4242 0 -1 4194560 10 0 0 0 150 50 0 0 20 0 1 0 987654 0", std::nullopt},
      {"4242 (sleep) S 1 4242 4242 0 -1 4194560 10 0 0 0 150 50 0 0 20 0 1 0 -5 0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ProcIdentity> id = ParseProcIdentity(c.text);
    ASSERT_EQ(id.has_value(), c.state.has_value());
    if (!id) continue;
    EXPECT_EQ(id->state, *c.state);
    EXPECT_EQ(id->pgrp, c.pgrp);
    EXPECT_EQ(id->start, c.start);
  }
}

std::string BootID() {
  auto text = base::ReadFile("/proc/sys/kernel/random/boot_id");
  return text ? std::string(base::TrimSpace(*text)) : "";
}

uint64_t StartOf(pid_t pid) {
  auto text = base::ReadFile(fmt::format("/proc/{}/stat", pid));
  return text ? ParseProcIdentity(*text).value_or(ProcIdentity{}).start : 0;
}

// Whether `pid` is still a live process (a killed child stays a zombie until reaped).
bool Running(pid_t pid) {
  auto text = base::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!text) return false;
  auto id = ParseProcIdentity(*text);
  return id && id->state != 'Z';
}

Child StartGroup() {
  auto child = Spawn({.argv = {"sleep", "300"},
                      .env = {"PATH=/usr/bin:/bin"},
                      .new_process_group = true,
                      .output = SpawnOptions::Output::kNull});
  EXPECT_OK(child);
  return std::move(*child);
}

void WriteRecord(const std::string& path, const std::string& boot, pid_t pgid, uint64_t start) {
  const base::Json doc{
      {"boot_id", boot},
      {"groups", base::Json::array({base::Json{{"pgid", pgid}, {"start", start}}})}};
  ASSERT_OK(base::WriteFileAtomic(path, doc.dump(), 0600));
}

// A group recorded by one ledger is ended by the next one built on the same file, and the record
// is empty afterwards.
TEST(GroupLedgerTest, TheNextRunEndsARecordedGroup) {
  testing::TempDir dir;
  const std::string path = dir.Join("groups.json");
  Child child = StartGroup();
  {
    GroupLedger first(path, "/proc");
    ASSERT_EQ(first.EndLeftovers(base::RealClock::Get(), seconds(5)), 0);
    ASSERT_OK(first.Add(child.pid()));
  }
  auto text = base::ReadFile(path);
  ASSERT_OK(text);
  EXPECT_NE(text->find(std::to_string(child.pid())), std::string::npos) << *text;
  GroupLedger next(path, "/proc");
  EXPECT_EQ(next.EndLeftovers(base::RealClock::Get(), seconds(5)), 1);
  EXPECT_FALSE(Running(child.pid()));
  EXPECT_EQ(base::ParseJSON(*base::ReadFile(path)).value()["groups"], base::Json::array());
}

// A record whose start time or boot is not the group's own names another process: it is left
// alone, and forgotten.
TEST(GroupLedgerTest, AnotherProcessUnderARecordedIDIsLeftAlone) {
  testing::TempDir dir;
  const std::string path = dir.Join("groups.json");
  Child child = StartGroup();
  const uint64_t start = StartOf(child.pid());
  ASSERT_NE(start, 0u);
  struct Case {
    std::string name, boot;
    uint64_t start;
  };
  const Case cases[] = {{"other start", BootID(), start + 1},
                        {"earlier start", BootID(), start - 1},
                        {"other boot", "not-this-boot", start}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRecord(path, c.boot, child.pid(), c.start);
    GroupLedger ledger(path, "/proc");
    EXPECT_EQ(ledger.EndLeftovers(base::RealClock::Get(), seconds(5)), 0);
    EXPECT_TRUE(Running(child.pid()));
  }
  GroupLedger unrecorded(path, "/proc");
  EXPECT_EQ(unrecorded.EndLeftovers(base::RealClock::Get(), seconds(5)), 0);
  EXPECT_TRUE(Running(child.pid()));
  // A removed group is not ended by the next run.
  {
    GroupLedger ledger(path, "/proc");
    ASSERT_OK(ledger.Add(child.pid()));
    ledger.Remove(child.pid());
  }
  GroupLedger after(path, "/proc");
  EXPECT_EQ(after.EndLeftovers(base::RealClock::Get(), seconds(5)), 0);
  EXPECT_TRUE(Running(child.pid()));
}

// The tags of what a previous run left on record are handed out once each, by prefix, whether
// its group was still there to end or not; a removed entry leaves no tag.
TEST(GroupLedgerTest, TagsOfLeftoversAreHandedOutOnce) {
  testing::TempDir dir;
  const std::string path = dir.Join("groups.json");
  Child running = StartGroup();
  Child gone = StartGroup();
  Child finished = StartGroup();
  {
    GroupLedger first(path, "/proc");
    ASSERT_EQ(first.EndLeftovers(base::RealClock::Get(), seconds(5)), 0);
    ASSERT_OK(first.Add(running.pid(), "cron:a"));
    ASSERT_OK(first.Add(gone.pid(), "cron:b"));
    ASSERT_OK(first.Add(finished.pid(), "cron:c"));
    first.Remove(finished.pid());
  }
  gone.Kill(SIGKILL);
  gone.Wait();
  GroupLedger next(path, "/proc");
  EXPECT_EQ(next.EndLeftovers(base::RealClock::Get(), seconds(5)), 1);
  EXPECT_FALSE(Running(running.pid()));
  EXPECT_TRUE(Running(finished.pid()));
  EXPECT_EQ(next.TakeLeftoverTags("svc:"), std::vector<std::string>{});
  EXPECT_EQ(next.TakeLeftoverTags("cron:"), (std::vector<std::string>{"cron:a", "cron:b"}));
  EXPECT_EQ(next.TakeLeftoverTags("cron:"), std::vector<std::string>{});
}

// A group is on disk once Add returns: after a power cut right after it the next run still ends
// it. A record that may not survive one is reported.
TEST(GroupLedgerTest, ARecordedGroupSurvivesAPowerCut) {
  testing::TempDir dir;
  const std::string path = dir.Join("groups.json");
  Child child = StartGroup();
  {
    testing::FaultFs fs;
    GroupLedger first(path, "/proc");
    ASSERT_EQ(first.EndLeftovers(base::RealClock::Get(), seconds(5)), 0);
    ASSERT_OK(first.Add(child.pid()));
    fs.PowerCut();
  }
  GroupLedger next(path, "/proc");
  EXPECT_EQ(next.EndLeftovers(base::RealClock::Get(), seconds(5)), 1);
  EXPECT_FALSE(Running(child.pid()));

  Child other = StartGroup();
  {
    testing::FaultFs fs;
    fs.FailOn(testing::FaultFs::Op::kSyncDir);
    EXPECT_FALSE(next.Add(other.pid()));
  }
  // The record reached its name all the same; the next run ends the group.
  GroupLedger last(path, "/proc");
  EXPECT_EQ(last.EndLeftovers(base::RealClock::Get(), seconds(5)), 1);
}

TEST(GroupLedgerTest, WithoutAFileNothingIsRecorded) {
  GroupLedger ledger("", "/proc");
  EXPECT_EQ(ledger.EndLeftovers(base::RealClock::Get(), seconds(1)), 0);
  EXPECT_OK(ledger.Add(1));
}

}  // namespace
}  // namespace vt::process
