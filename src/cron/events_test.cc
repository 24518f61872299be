/*
 * Checks the feed items in two steps: first CronEventType and CronRunEvent on plain values, then
 * CronEvents on jobs written to the fixture's store.
 */
#include "cron/events.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/cron.h"
#include "store/store_fixture.h"
#include "testing/assert_ok.h"

namespace vt::cron {
namespace {

base::Time At(int64_t unix) { return base::Time::FromUnix(unix); }

TEST(CronRunEventTest, TypeAndTitle) {
  EXPECT_EQ(CronEventType(0), "info");
  EXPECT_EQ(CronEventType(2), "warning");
  // Negative exit codes are warnings too; only 0 is "info".
  EXPECT_EQ(CronEventType(-1), "warning");
  const module::Event c = CronRunEvent("j1", "", "echo hi", At(200), 2);
  EXPECT_EQ(c.id, "cron:j1");
  EXPECT_EQ(c.title, "echo hi");
  EXPECT_EQ(c.type, "warning");
  EXPECT_EQ(c.source, "cron");
  EXPECT_EQ(c.timestamp, At(200));
  EXPECT_EQ(CronRunEvent("j2", "nightly", "x", At(200), 0).title, "nightly");
  EXPECT_EQ(CronRunEvent("j2", "", "", At(200), 0).title, "Cron job run");
}

class CronEventsTest : public store::StoreFixture {};

// Only jobs that have run give an item, inactive ones too, timed by their last run.
TEST_F(CronEventsTest, OneItemPerJobThatRan) {
  for (const char* id : {"ran", "idle", "off"}) {
    store::CronJob j{.id = id, .name = id, .command = "true", .active = std::string(id) != "off"};
    ASSERT_OK(store::CreateCronJob(db(), j));
  }
  // All three jobs are stored, but none has a last run yet.
  EXPECT_TRUE(CronEvents(db()).empty());
  ASSERT_OK(store::UpdateCronJobRun(db(), "ran", 0));
  ASSERT_OK(store::UpdateCronJobRun(db(), "off", 3));
  auto events = CronEvents(db());
  ASSERT_EQ(events.size(), 2u);
  // Sorting by id frees the test from the listing's order: "cron:off" comes before "cron:ran".
  std::sort(events.begin(), events.end(), [](auto& a, auto& b) { return a.id < b.id; });
  EXPECT_EQ(events[0].id, "cron:off");
  EXPECT_EQ(events[0].type, "warning");
  EXPECT_EQ(events[1].id, "cron:ran");
  EXPECT_EQ(events[1].type, "info");
  // The run was stamped from the fixture's clock, which this test does not move.
  EXPECT_EQ(events[1].timestamp, clock_.Now());
}

}  // namespace
}  // namespace vt::cron
