/*
 * Tests the cron job functions against the fixture's database, with a clock that moves only when a
 * test moves it. That makes creation order, run times and their stored text exact enough to
 * compare. The Add and Names helpers keep the list tests down to job names in order.
 */
#include "store/cron.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/store_fixture.h"
#include "testing/assert_ok.h"

namespace vt::store {
namespace {

using ::testing::ElementsAre;

class CronTest : public StoreFixture {
 protected:
  // Moves the clock on one second after reading it, so each job is newer than the one before and
  // newest-first lists have a single valid order.
  base::Status Add(std::string id, std::string name, bool active = true) {
    CronJob j{.id = std::move(id),
              .name = std::move(name),
              .command = "echo hi",
              .active = active,
              .created_at = clock_.Now()};
    clock_.Advance(std::chrono::seconds(1));
    return CreateCronJob(db(), j);
  }
  std::vector<std::string> Names(const base::Result<std::vector<CronJob>>& list) {
    std::vector<std::string> out;
    EXPECT_OK(list);
    // EXPECT_OK does not end the test, so a failed list must not be dereferenced; the caller then
    // compares against an empty vector.
    if (list) {
      for (const CronJob& j : *list) out.push_back(j.name);
    }
    return out;
  }
};

TEST_F(CronTest, CreateFillsTheScheduleAndRecordsRuns) {
  // Only hour is set, to show that defaults fill the empty fields and leave a given one alone.
  CronJob j{.id = "c1",
            .name = "backup",
            .command = "tar c /srv",
            .hour = "3",
            .created_at = clock_.Now()};
  ASSERT_OK(CreateCronJob(db(), j));
  // Checks j itself before any read, since CreateCronJob writes the defaults into the caller's
  // object.
  EXPECT_EQ(j.minute, "0");
  EXPECT_EQ(j.hour, "3");
  EXPECT_EQ(j.weekday, "*");

  auto got = GetCronJob(db(), "c1");
  ASSERT_OK(got);
  EXPECT_EQ(got->minute, "0");
  EXPECT_EQ(got->day, "*");
  EXPECT_EQ(got->month, "*");
  EXPECT_FALSE(got->last_run_at.has_value());
  EXPECT_TRUE(ToJSON(*got)["last_run_at"].is_null());
  EXPECT_FALSE(ToJSON(*got).contains("last_output"));
  // Holds because the clock has not moved since the insert.
  EXPECT_EQ(got->created_at, clock_.Now());

  // The extra 750 ms show that the fraction is cut off, not rounded: the stored second stays 06.
  clock_.Set(base::Time::FromUnix(1'772'337'906, 750'000'000));  // 2026-03-01T04:05:06.75Z
  ASSERT_OK(UpdateCronJobRun(db(), "c1", 3));
  // Compared inside SQL to check the stored text itself rather than its parsed value.
  EXPECT_EQ(*db().QueryInt("SELECT last_run_at = '2026-03-01T04:05:06Z' FROM cron_jobs"), 1);
  got = GetCronJob(db(), "c1");
  ASSERT_OK(got);
  ASSERT_TRUE(got->last_run_at.has_value());
  EXPECT_EQ(*got->last_run_at, base::Time::FromUnix(1'772'337'906));
  EXPECT_EQ(got->last_exit, 3);
  EXPECT_EQ(ToJSON(*got)["last_run_at"], "2026-03-01T04:05:06Z");

  // A text that is no time reads as the zero time, not as absent.
  ASSERT_OK(db().Exec("UPDATE cron_jobs SET last_run_at = 'yesterday'"));
  got = GetCronJob(db(), "c1");
  ASSERT_OK(got);
  ASSERT_TRUE(got->last_run_at.has_value());
  EXPECT_TRUE(got->last_run_at->IsZero());

  // Succeeds without creating a row, as the failing read that follows proves.
  EXPECT_OK(UpdateCronJobRun(db(), "nope", 1));
  auto missing = GetCronJob(db(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));
  auto dup = Add("c1", "again");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::IsUniqueViolation(dup.error())) << dup.error().message();
}

TEST_F(CronTest, ListsActiveJobsAndTheCap) {
  ASSERT_OK(Add("a", "beta"));
  ASSERT_OK(Add("b", "Zeta"));
  ASSERT_OK(Add("c", "alpha", false));
  ASSERT_OK(Add("d", "Alpha"));
  // Byte order puts "A" (65) before "Z" (90) before "b" (98); the inactive alpha is left out.
  EXPECT_THAT(Names(ListActiveCronJobs(db())), ElementsAre("Alpha", "Zeta", "beta"));
  EXPECT_THAT(Names(ListCronJobsPaged(db(), 0, 0)), ElementsAre("Alpha", "alpha", "Zeta", "beta"));
  // Newest first is Alpha, alpha, Zeta, beta; offset 1 skips Alpha and limit 2 takes the next two.
  EXPECT_THAT(Names(ListCronJobsPaged(db(), 1, 2)), ElementsAre("alpha", "Zeta"));
  // With limit 0 the offset has no effect, so all four jobs come back.
  EXPECT_EQ(Names(ListCronJobsPaged(db(), 20, 0)).size(), 4u);

  for (int i = 0; i < 100; ++i) ASSERT_OK(Add("x" + std::to_string(i), "job"));
  // There are now 4 + 100 = 104 jobs: a limit of 500 is cut to 100, while 0 returns them all.
  EXPECT_EQ(Names(ListCronJobsPaged(db(), 0, 500)).size(), 100u);
  EXPECT_EQ(Names(ListCronJobsPaged(db(), 0, 0)).size(), 104u);
}

TEST_F(CronTest, UpdateAndDelete) {
  ASSERT_OK(Add("c1", "nightly"));
  struct Case {
    const char* name;
    std::string id;
    ChangeTable changes;
    std::string want_error;
    std::string want_hour;
    bool want_active;
  };
  // The cases share one row and run in order, so each expects what earlier ones left: hour stays
  // "4" after the second case.
  const Case cases[] = {
      {"only the key column", "c1", {{"id", "c2"}}, "no valid fields to update", "*", true},
      {"last_exit is passed over", "c1", {{"hour", "4"}, {"last_exit", 9}}, "", "4", true},
      {"active false", "c1", {{"active", false}}, "", "4", false},
      {"unknown id", "nope", {{"hour", "5"}}, "", "4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = UpdateCronJob(db(), c.id, c.changes);
    if (c.want_error.empty()) {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want_error);
    }
    // Reads c1 whatever id the case used, which shows that the first case did not rename the row
    // and that the unknown id did not touch it.
    auto got = GetCronJob(db(), "c1");
    ASSERT_OK(got);
    EXPECT_EQ(got->hour, c.want_hour);
    EXPECT_EQ(got->active, c.want_active);
    // Stays 0 even after the case that passes 9, as last_exit is not an editable column.
    EXPECT_EQ(got->last_exit, 0);
  }
  ASSERT_OK(DeleteCronJob(db(), "c1"));
  // The first delete removed the row, so the same call now matches nothing and must fail.
  auto st = DeleteCronJob(db(), "c1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cron job not found");
}

}  // namespace
}  // namespace vt::store
