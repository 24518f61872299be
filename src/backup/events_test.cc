/*
 * Checks the feed items of backups, first as built from a name and a time, then as listed from a
 * real archive made by the fixture's manager.
 */
#include "backup/events.h"

#include <gtest/gtest.h>

#include "backup/manager_fixture.h"
#include "testing/assert_ok.h"
#include "testing/time_zone.h"

namespace vt::backup {
namespace {

TEST(BackupEventTest, ArchiveItem) {
  const module::Event b = BackupEvent("morvek-backup-1.tar.gz", base::Time::FromUnix(100));
  EXPECT_EQ(b.id, "backup:morvek-backup-1.tar.gz");
  EXPECT_EQ(b.title, "morvek-backup-1.tar.gz");
  EXPECT_EQ(b.source, "backup");
  EXPECT_EQ(b.type, "success");
  EXPECT_EQ(b.timestamp, base::Time::FromUnix(100));
}

using ArchiveEventsTest = ManagerTest;

// One item per archive the manager lists, in the node's zone.
TEST_F(ArchiveEventsTest, OneItemPerListedArchive) {
  // POSIX zone strings count westward, so "XST-2" lies two hours east of UTC: 2 * 3600 = 7200
  // seconds.
  vt::testing::ScopedTimeZone zone("XST-2");
  Manager& m = Build();
  EXPECT_TRUE(ArchiveEvents(m).empty());
  auto info = m.CreateFull();
  ASSERT_OK(info);
  const auto events = ArchiveEvents(m);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, "backup:" + info->name);
  EXPECT_EQ(events[0].utc_offset, 7200);
}

}  // namespace
}  // namespace vt::backup
