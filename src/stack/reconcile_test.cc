/*
 * Runs Reconcile over a table of records, each paired with the host's answers, and compares the
 * return value, the stack's status and error, and the listed entries. The probe is a lambda over
 * the case's map, so the cases are plain data and need no engine or supervisor.
 */
#include "stack/reconcile.h"

#include <gtest/gtest.h>

#include <map>

namespace vt::stack {
namespace {

// Reconcile tells containers from processes by which id is filled, not by `type`, so each helper
// sets just one of the two.
SvcState Container(std::string id, std::string status = "running") {
  return SvcState{.type = "docker", .container_id = std::move(id), .status = std::move(status)};
}
SvcState Process(std::string id, std::string status = "running") {
  return SvcState{.type = "python", .process_id = std::move(id), .status = std::move(status)};
}

TEST(ReconcileTest, MarksWhatNoLongerRunsAndTheStackWithIt) {
  struct Case {
    const char* what;
    std::string stack_status;
    std::map<std::string, SvcState> services;
    std::map<std::string, Presence> host;  // by container or process id; absent: kRunning
    bool changed;
    std::string want_status;
    // Filled only where a "running" stack turns "failed". A stack that turns "stopped", or was
    // "failed" already, keeps its error as it was, even though its entries carry the reason.
    std::string want_error;
    std::map<std::string, std::pair<std::string, std::string>> want;  // status, error
  } cases[] = {
      {"all there",
       "running",
       {{"a", Container("c1")}, {"w", Process("p1")}},
       {},
       false,
       "running",
       "",
       {{"a", {"running", ""}}, {"w", {"running", ""}}}},
      {"a container removed, another runs",
       "running",
       {{"a", Container("c1")}, {"b", Container("c2")}},
       {{"c1", Presence::kGone}},
       true,
       "failed",
       "service \"a\": container no longer exists",
       {{"a", {"removed", "container no longer exists"}}, {"b", {"running", ""}}}},
      {"the only container exited",
       "running",
       {{"a", Container("c1")}},
       {{"c1", Presence::kStopped}},
       true,
       "stopped",
       "",
       {{"a", {"stopped", "container is not running"}}}},
      {"the only container is between two of the keeper's starts",
       "running",
       {{"a", Container("c1")}},
       {{"c1", Presence::kBetweenStarts}},
       false,
       "running",
       "",
       {{"a", {"running", ""}}}},
      {"the process ended with the node",
       "running",
       {{"a", Container("c1")}, {"w", Process("p1")}},
       {{"p1", Presence::kGone}},
       true,
       "failed",
       "service \"w\": process is not running",
       {{"a", {"running", ""}}, {"w", {"stopped", "process is not running"}}}},
      {"engine not answering",
       "running",
       {{"a", Container("c1")}},
       {{"c1", Presence::kUnknown}},
       false,
       "running",
       "",
       {{"a", {"running", ""}}}},
      {"a failed stack keeps its status",
       "failed",
       {{"a", Container("c1")}, {"b", Container("c2", "failed")}},
       {{"c1", Presence::kGone}},
       true,
       "failed",
       "",
       {{"a", {"removed", "container no longer exists"}}, {"b", {"failed", ""}}}},
      {"entries not running are not asked",
       "stopped",
       {{"a", Container("c1", "stopped")}},
       {{"c1", Presence::kGone}},
       false,
       "stopped",
       "",
       {{"a", {"stopped", ""}}}},
      {"a deploy in progress is left alone",
       "deploying",
       {{"a", Container("c1")}},
       {{"c1", Presence::kGone}},
       false,
       "deploying",
       "",
       {{"a", {"running", ""}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The services are copied, so Reconcile's edits stay out of the table.
    State s{.name = "shop", .status = c.stack_status, .services = c.services};
    // Looks up by id and ignores the service name, taking the container id first as Reconcile
    // does. In the case where "p1" is kGone, the entry still ends as "stopped", because "removed"
    // is kept for containers.
    const bool changed = Reconcile(s, [&](const std::string&, const SvcState& e) {
      const std::string& id = e.container_id.empty() ? e.process_id : e.container_id;
      auto it = c.host.find(id);
      return it == c.host.end() ? Presence::kRunning : it->second;
    });
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(s.status, c.want_status);
    EXPECT_EQ(s.error, c.want_error);
    for (const auto& [name, want] : c.want) {
      // at() throws for a missing name, so an entry that Reconcile dropped would fail the test
      // too.
      EXPECT_EQ(s.services.at(name).status, want.first) << name;
      EXPECT_EQ(s.services.at(name).error, want.second) << name;
    }
  }
}

}  // namespace
}  // namespace vt::stack
