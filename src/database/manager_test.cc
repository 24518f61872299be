/*
 * Checks the two decisions of the manager that depend on their arguments alone, with no engine or
 * store: which containers count as leftovers, and which status a record takes. Each test walks a
 * table of cases, and SCOPED_TRACE tells which one failed.
 */
#include "database/manager.h"

#include <gtest/gtest.h>

namespace vt::database {
namespace {

TEST(LeftoverTest, OnlyTheNodesOwnContainersWithoutARecord) {
  const std::string root = "/var/lib/node/databases";
  Database kept;
  kept.id = "aaaa";
  kept.name = "kept";
  // The record's name "kept" and id "aaaa" differ, so each can be tested as the only reason to
  // spare a container.
  const std::vector<Database> records{kept};
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> mounts;
    bool want;
  } cases[] = {
      {"no record, our mount", "morvek-db-orders", {root + "/bbbb"}, true},
      {"no record, our mount, unclean path", "morvek-db-orders", {root + "//bbbb/./"}, true},
      {"a record holds the name", "morvek-db-kept", {root + "/bbbb"}, false},
      {"a record holds the directory", "morvek-db-orders", {root + "/aaaa"}, false},
      {"another node's tree", "morvek-db-orders", {"/srv/other/databases/bbbb"}, false},
      {"a sibling that shares the prefix", "morvek-db-orders", {root + "-old/bbbb"}, false},
      {"the tree itself", "morvek-db-orders", {root}, false},
      {"no mount", "morvek-db-orders", {}, false},
      {"a name of another kind", "stack-orders-db", {root + "/bbbb"}, false},
      {"the bare prefix", "morvek-db-", {root + "/bbbb"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    docker::ContainerState st{.status = "created", .name = c.name, .mount_sources = c.mounts};
    EXPECT_EQ(IsLeftover(st, root, records), c.want);
  }
  // Without a tree of its own the node claims nothing.
  docker::ContainerState ours{.name = "morvek-db-orders", .mount_sources = {root + "/bbbb"}};
  EXPECT_FALSE(IsLeftover(ours, "", records));
  // A trailing slash on the root makes no difference, and with no records both the name and the
  // directory are free.
  EXPECT_TRUE(IsLeftover(ours, root + "/", {}));
}

// The rows for "removed" and "creating" pin down that such states stay put, even where the
// engine's answer would change "running" or "stopped".
TEST(ReconcileTest, TheRecordFollowsTheEngine) {
  struct Case {
    const char* recorded;
    Presence presence;
    const char* want;
  } cases[] = {
      {"running", Presence::kGone, "removed"},    {"stopped", Presence::kGone, "removed"},
      {"running", Presence::kStopped, "stopped"}, {"stopped", Presence::kRunning, "running"},
      {"running", Presence::kRunning, "running"}, {"running", Presence::kUnknown, "running"},
      {"removed", Presence::kRunning, "removed"}, {"creating", Presence::kGone, "creating"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.recorded) + " " + std::to_string(static_cast<int>(c.presence)));
    EXPECT_EQ(ReconciledStatus(c.recorded, c.presence), c.want);
  }
}

}  // namespace
}  // namespace vt::database
