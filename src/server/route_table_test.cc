/*
 * Pins the control API to a hand-written table of pattern, chain and permission, so that a change
 * to a route's access or position fails until the table is changed too. One test checks the table
 * alone, against fixed totals and with no server. The others take a server configured with an
 * application directory and an FTP home and compare what it registered with the table or with
 * short lists of their own. A registered route must have a row, but a row with no registered route
 * passes the table comparison, because a part can be absent; the last test therefore names routes
 * that must exist.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"
#include "module/routes.h"
#include "server/server_fixture.h"

namespace vt::server {
namespace {

// One row of the table. A row's position carries meaning as well: its array index is the rank that
// the registration order is checked against, so a new route's row goes where the route is
// registered, not at the end. The views point at string literals, which live as long as the
// program.
struct Documented {
  // Method and path template in one string, compared as plain text. The placeholder's name counts,
  // so a row with "/stacks/{id}" would not match a route registered as "/stacks/{name}".
  std::string_view pattern;
  // The chain is chosen per route and does not follow from the method: DELETE on the buckets is
  // kMutationJSON while the other DELETE rows are kMutation, and the mesh-ingress check is a GET
  // under kMutation.
  module::ChainKind chain;
  std::string_view permission;  // the permission, "admin" for the role check, "" for none
};

// The whole HTTP interface of a node with every part built, in the order of registration.
constexpr Documented kRouteTable[] = {
    // Health, readiness and metrics
    {"GET /healthz", module::ChainKind::kPublic, ""},
    {"GET /readyz", module::ChainKind::kPublic, ""},
    {"GET /api/v1/health", module::ChainKind::kPublic, ""},
    {"GET /metrics", module::ChainKind::kAdminOnly, "admin"},
    // Authentication
    {"POST /api/v1/login", module::ChainKind::kPublic, ""},
    {"POST /api/v1/auth/login", module::ChainKind::kPublic, ""},
    {"POST /api/v1/logout", module::ChainKind::kPublic, ""},
    {"POST /api/v1/auth/logout", module::ChainKind::kPublic, ""},
    {"GET /api/v1/auth/me", module::ChainKind::kSessionOnly, ""},
    {"POST /api/v1/change-password", module::ChainKind::kPasswordChange, ""},
    {"POST /api/v1/auth/change-password", module::ChainKind::kPasswordChange, ""},
    // Projects
    {"GET /api/v1/projects", module::ChainKind::kViewer, "view_projects"},
    {"POST /api/v1/projects", module::ChainKind::kMutationJSON, "manage_projects"},
    {"GET /api/v1/projects/{id}", module::ChainKind::kViewer, "view_projects"},
    {"PUT /api/v1/projects/{id}", module::ChainKind::kMutationJSON, "manage_projects"},
    {"DELETE /api/v1/projects/{id}", module::ChainKind::kMutation, "manage_projects"},
    {"POST /api/v1/projects/{id}/deploy", module::ChainKind::kMutationJSON, "manage_projects"},
    // Object storage
    {"GET /api/v1/storage/tq3/status", module::ChainKind::kViewer, "view_storage"},
    {"POST /api/v1/storage/tq3/buckets", module::ChainKind::kMutationJSON, "manage_storage"},
    {"DELETE /api/v1/storage/tq3/buckets", module::ChainKind::kMutationJSON, "manage_storage"},
    {"GET /api/v1/storage/tq3/buckets/{bucket}/usage", module::ChainKind::kViewer, "view_storage"},
    {"PUT /api/v1/storage/tq3/buckets/{bucket}/quota", module::ChainKind::kMutationJSON,
     "manage_storage"},
    {"POST /api/v1/storage/tq3/credentials", module::ChainKind::kMutationJSON, "manage_storage"},
    {"DELETE /api/v1/storage/tq3/credentials/{accessKey}", module::ChainKind::kMutation,
     "manage_storage"},
    // Services
    {"GET /api/v1/services", module::ChainKind::kViewer, "view_services"},
    {"POST /api/v1/services", module::ChainKind::kMutationJSON, "manage_services"},
    {"GET /api/v1/services/{id}", module::ChainKind::kViewer, "view_services"},
    {"GET /api/v1/services/{id}/activity", module::ChainKind::kViewer, "view_services"},
    {"PUT /api/v1/services/{id}", module::ChainKind::kMutationJSON, "manage_services"},
    {"DELETE /api/v1/services/{id}", module::ChainKind::kMutation, "manage_services"},
    {"POST /api/v1/services/{id}/start", module::ChainKind::kMutationJSON, "manage_services"},
    {"POST /api/v1/services/{id}/stop", module::ChainKind::kMutationJSON, "manage_services"},
    {"POST /api/v1/services/{id}/restart", module::ChainKind::kMutationJSON, "manage_services"},
    {"GET /api/v1/services/{id}/logs", module::ChainKind::kViewer, "view_services"},
    // Domains
    {"GET /api/v1/domains", module::ChainKind::kViewer, "view_domains"},
    {"POST /api/v1/domains", module::ChainKind::kMutationJSON, "manage_domains"},
    {"GET /api/v1/domains/{id}", module::ChainKind::kViewer, "view_domains"},
    {"PUT /api/v1/domains/{id}", module::ChainKind::kMutationJSON, "manage_domains"},
    {"DELETE /api/v1/domains/{id}", module::ChainKind::kMutation, "manage_domains"},
    // Docker
    {"GET /api/v1/docker/ping", module::ChainKind::kViewer, "view_docker"},
    {"GET /api/v1/docker/info", module::ChainKind::kViewer, "view_docker"},
    {"GET /api/v1/docker/containers", module::ChainKind::kViewer, "view_docker"},
    {"POST /api/v1/docker/containers", module::ChainKind::kMutationJSON, "manage_docker"},
    {"POST /api/v1/docker/containers/{id}/start", module::ChainKind::kMutationJSON,
     "manage_docker"},
    {"POST /api/v1/docker/containers/{id}/stop", module::ChainKind::kMutationJSON, "manage_docker"},
    {"POST /api/v1/docker/containers/{id}/restart", module::ChainKind::kMutationJSON,
     "manage_docker"},
    {"DELETE /api/v1/docker/containers/{id}", module::ChainKind::kMutation, "manage_docker"},
    {"GET /api/v1/docker/containers/{id}/logs", module::ChainKind::kViewer, "view_docker"},
    {"GET /api/v1/docker/images", module::ChainKind::kViewer, "view_docker"},
    {"POST /api/v1/docker/images/pull", module::ChainKind::kMutationJSON, "manage_docker"},
    {"DELETE /api/v1/docker/images/{id}", module::ChainKind::kMutation, "manage_docker"},
    {"GET /api/v1/docker/volumes", module::ChainKind::kViewer, "view_docker"},
    {"POST /api/v1/docker/volumes", module::ChainKind::kMutationJSON, "manage_docker"},
    {"DELETE /api/v1/docker/volumes/{id}", module::ChainKind::kMutation, "manage_docker"},
    {"GET /api/v1/docker/networks", module::ChainKind::kViewer, "view_docker"},
    {"POST /api/v1/docker/networks", module::ChainKind::kMutationJSON, "manage_docker"},
    {"DELETE /api/v1/docker/networks/{id}", module::ChainKind::kMutation, "manage_docker"},
    // Stacks
    {"POST /api/v1/stacks/deploy", module::ChainKind::kMutation, "manage_stacks"},
    {"GET /api/v1/stacks", module::ChainKind::kViewer, "view_stacks"},
    {"GET /api/v1/stacks/{name}", module::ChainKind::kViewer, "view_stacks"},
    {"GET /api/v1/stacks/{name}/activity", module::ChainKind::kViewer, "view_stacks"},
    {"POST /api/v1/stacks/{name}/stop", module::ChainKind::kMutationJSON, "manage_stacks"},
    {"DELETE /api/v1/stacks/{name}", module::ChainKind::kMutation, "manage_stacks"},
    {"POST /api/v1/stacks/{name}/restart", module::ChainKind::kMutationJSON, "manage_stacks"},
    {"POST /api/v1/stacks/{name}/rollback", module::ChainKind::kMutationJSON, "manage_stacks"},
    {"GET /api/v1/stacks/{name}/logs", module::ChainKind::kViewer, "view_stacks"},
    // Email
    {"GET /api/v1/email/accounts", module::ChainKind::kViewer, "view_email"},
    {"POST /api/v1/email/accounts", module::ChainKind::kMutationJSON, "manage_email"},
    {"PUT /api/v1/email/accounts/{id}", module::ChainKind::kMutationJSON, "manage_email"},
    {"DELETE /api/v1/email/accounts/{id}", module::ChainKind::kMutation, "manage_email"},
    {"GET /api/v1/email/groups", module::ChainKind::kViewer, "view_email"},
    {"POST /api/v1/email/groups", module::ChainKind::kMutationJSON, "manage_email"},
    {"DELETE /api/v1/email/groups/{id}", module::ChainKind::kMutation, "manage_email"},
    // Webmail
    {"GET /api/v1/webmail/folders", module::ChainKind::kViewer, "view_email"},
    {"GET /api/v1/webmail/messages", module::ChainKind::kViewer, "view_email"},
    {"GET /api/v1/webmail/messages/{id}", module::ChainKind::kViewer, "view_email"},
    {"DELETE /api/v1/webmail/messages/{id}", module::ChainKind::kMutation, "manage_email"},
    {"POST /api/v1/webmail/messages", module::ChainKind::kMutationJSON, "manage_email"},
    // FTP
    {"GET /api/v1/ftp/users", module::ChainKind::kViewer, "view_ftp"},
    {"POST /api/v1/ftp/users", module::ChainKind::kMutationJSON, "manage_ftp"},
    {"GET /api/v1/ftp/users/{id}", module::ChainKind::kViewer, "view_ftp"},
    {"PUT /api/v1/ftp/users/{id}", module::ChainKind::kMutationJSON, "manage_ftp"},
    {"DELETE /api/v1/ftp/users/{id}", module::ChainKind::kMutation, "manage_ftp"},
    {"GET /api/v1/ftp/status", module::ChainKind::kViewer, "view_ftp"},
    // Files
    {"GET /api/v1/files", module::ChainKind::kViewer, "view_files"},
    {"GET /api/v1/files/info", module::ChainKind::kViewer, "view_files"},
    {"GET /api/v1/files/read", module::ChainKind::kViewer, "view_files"},
    {"POST /api/v1/files/write", module::ChainKind::kMutationJSON, "manage_files"},
    {"POST /api/v1/files/upload", module::ChainKind::kMutation, "manage_files"},
    {"POST /api/v1/files/mkdir", module::ChainKind::kMutationJSON, "manage_files"},
    {"POST /api/v1/files/rename", module::ChainKind::kMutationJSON, "manage_files"},
    {"POST /api/v1/files/delete", module::ChainKind::kMutationJSON, "manage_files"},
    {"GET /api/v1/files/download", module::ChainKind::kViewer, "view_files"},
    {"POST /api/v1/files/chmod", module::ChainKind::kMutationJSON, "manage_files"},
    {"GET /api/v1/files/search", module::ChainKind::kViewer, "view_files"},
    {"POST /api/v1/files/archive", module::ChainKind::kMutationJSON, "manage_files"},
    {"POST /api/v1/files/extract", module::ChainKind::kMutationJSON, "manage_files"},
    // Databases
    {"GET /api/v1/databases", module::ChainKind::kViewer, "view_databases"},
    {"POST /api/v1/databases", module::ChainKind::kMutationJSON, "manage_databases"},
    {"GET /api/v1/databases/{id}", module::ChainKind::kViewer, "view_databases"},
    {"PUT /api/v1/databases/{id}", module::ChainKind::kMutationJSON, "manage_databases"},
    {"DELETE /api/v1/databases/{id}", module::ChainKind::kMutation, "manage_databases"},
    {"POST /api/v1/databases/{id}/start", module::ChainKind::kMutationJSON, "manage_databases"},
    {"POST /api/v1/databases/{id}/stop", module::ChainKind::kMutationJSON, "manage_databases"},
    {"POST /api/v1/databases/{id}/restart", module::ChainKind::kMutationJSON, "manage_databases"},
    {"GET /api/v1/databases/{id}/stats", module::ChainKind::kViewer, "view_databases"},
    // Cron
    {"GET /api/v1/cron", module::ChainKind::kViewer, "view_cron"},
    {"POST /api/v1/cron", module::ChainKind::kMutationJSON, "manage_cron"},
    {"GET /api/v1/cron/{id}", module::ChainKind::kViewer, "view_cron"},
    {"PUT /api/v1/cron/{id}", module::ChainKind::kMutationJSON, "manage_cron"},
    {"DELETE /api/v1/cron/{id}", module::ChainKind::kMutation, "manage_cron"},
    {"POST /api/v1/cron/{id}/run", module::ChainKind::kMutationJSON, "manage_cron"},
    {"GET /api/v1/cron/{id}/next-runs", module::ChainKind::kViewer, "view_cron"},
    // Telemetry
    {"GET /api/v1/telemetry/live", module::ChainKind::kViewer, "view_system"},
    {"GET /api/v1/telemetry/history", module::ChainKind::kViewer, "view_system"},
    {"GET /api/v1/telemetry/projects", module::ChainKind::kViewer, "view_system"},
    {"GET /api/v1/telemetry/alerts", module::ChainKind::kViewer, "view_system"},
    {"GET /api/v1/telemetry/stream", module::ChainKind::kViewer, "view_system"},
    // System
    {"GET /api/v1/system/info", module::ChainKind::kViewer, "view_system"},
    {"GET /api/v1/system/metrics", module::ChainKind::kViewer, "view_system"},
    {"GET /api/v1/system/logs", module::ChainKind::kViewer, "view_system"},
    {"GET /api/v1/system/panel", module::ChainKind::kViewer, "view_system"},
    // The check writes a probe to the coordinator: administrators only, rate-limited.
    {"GET /api/v1/system/mesh-ingress/check", module::ChainKind::kMutation, "manage_settings"},
    // Events
    {"GET /api/v1/events", module::ChainKind::kViewer, "view_system"},
    {"GET /api/v1/logs/events", module::ChainKind::kViewer, "view_system"},
    // Audit trail
    {"GET /api/v1/audit", module::ChainKind::kAdminOnly, "admin"},
    // Certificates
    {"GET /api/v1/certificates", module::ChainKind::kAdminOnly, "admin"},
    {"GET /api/v1/certificates/list", module::ChainKind::kAdminOnly, "admin"},
    // Management gateway
    {"GET /api/v1/management/gateway", module::ChainKind::kAdminOnly, "admin"},
    {"GET /api/v1/management/gateway/ca.pem", module::ChainKind::kAdminOnly, "admin"},
    // Policy
    {"GET /api/v1/policy", module::ChainKind::kViewer, "view_system"},
    // Backups
    {"POST /api/v1/backups", module::ChainKind::kMutationJSON, "manage_backups"},
    {"GET /api/v1/backups", module::ChainKind::kViewer, "view_backups"},
    {"DELETE /api/v1/backups/{name}", module::ChainKind::kMutation, "manage_backups"},
    {"POST /api/v1/backups/{name}/restore", module::ChainKind::kMutationJSON, "manage_backups"},
    {"POST /api/v1/backups/rotate-key", module::ChainKind::kMutationJSON, "manage_backups"},
    // Settings
    {"GET /api/v1/settings", module::ChainKind::kViewer, "view_system"},
    {"PUT /api/v1/settings", module::ChainKind::kMutationJSON, "manage_settings"},
    {"POST /api/v1/settings/password", module::ChainKind::kMutationJSON, "manage_settings"},
    // Users
    {"GET /api/v1/users", module::ChainKind::kViewer, "manage_users"},
    {"POST /api/v1/users", module::ChainKind::kMutationJSON, "manage_users"},
    {"GET /api/v1/users/{id}", module::ChainKind::kViewer, "manage_users"},
    {"PUT /api/v1/users/{id}", module::ChainKind::kMutationJSON, "manage_users"},
    {"DELETE /api/v1/users/{id}", module::ChainKind::kMutation, "manage_users"},

};

// Checks the table against itself, so that a slip in editing it shows up here and not as a
// confusing mismatch with the server. Adding, removing or moving a route to another chain means
// changing the totals below in the same edit.
TEST(RouteTableTest, TheDocumentedTableHoldsTheChainCounts) {
  // Indexing a missing key creates it with zero, so the counts need no setup, and a chain that has
  // lost its last row reads as 0 and fails its expectation instead of being skipped.
  std::map<module::ChainKind, int> per_chain;
  std::set<std::string_view> patterns;
  for (const auto& r : kRouteTable) {
    ++per_chain[r.chain];
    // insert reports false when the pattern is already there. A duplicate has to be caught here
    // because the index built in RegisteredRoutesFollowTheTable would silently keep only the later
    // of two equal rows.
    EXPECT_TRUE(patterns.insert(r.pattern).second) << r.pattern;
    // These four chains must name what they check; the remaining three that the table uses,
    // kPublic, kSessionOnly and kPasswordChange, must leave the permission empty. A new chain kind
    // counts as nameless until it is added to this condition.
    const bool needs_name =
        r.chain == module::ChainKind::kViewer || r.chain == module::ChainKind::kMutation ||
        r.chain == module::ChainKind::kMutationJSON || r.chain == module::ChainKind::kAdminOnly;
    // Comparing the two booleans catches both mistakes: a guarded route with no permission, and a
    // permission written on a chain that has none. "GET /healthz" gives false and false, "GET
    // /metrics" with "admin" gives true and true.
    EXPECT_EQ(!r.permission.empty(), needs_name) << r.pattern;
  }
  // The chain counts below add up to this total: 7 + 1 + 2 + 56 + 20 + 52 + 6 = 144. If the total
  // holds and two of the counts are off by one in opposite directions, a row has changed its
  // chain.
  EXPECT_EQ(std::size(kRouteTable), 144u);
  // Three health probes, plus login and logout under two paths each. A route that becomes public
  // by mistake raises this number.
  EXPECT_EQ(per_chain[module::ChainKind::kPublic], 7);
  EXPECT_EQ(per_chain[module::ChainKind::kSessionOnly], 1);
  EXPECT_EQ(per_chain[module::ChainKind::kPasswordChange], 2);
  EXPECT_EQ(per_chain[module::ChainKind::kViewer], 56);
  // Seventeen DELETE rows, the stack deploy, the file upload and the mesh-ingress check.
  EXPECT_EQ(per_chain[module::ChainKind::kMutation], 20);
  EXPECT_EQ(per_chain[module::ChainKind::kMutationJSON], 52);
  // The metrics, the audit trail, two certificate routes and two gateway routes.
  EXPECT_EQ(per_chain[module::ChainKind::kAdminOnly], 6);
}

// A node with an application directory and an FTP home, so the file manager's and the FTP
// routes are registered too.
class RouteRegistrationTest : public ServerFixture {
 protected:
  // Both directories must be non-empty: Server::New adds the files part only when app_dir is set
  // and the FTP part only when ftp_home_dir is set. Without them the file and FTP routes would not
  // be registered, and ProbesPresentAbsentPartsMissing would fail on those it lists.
  void ConfigureTest(config::Config& c) override {
    c.app_dir = dir_.Join("apps");
    c.ftp_home_dir = dir_.Join("ftp");
  }
};

// Every route this build registers is a documented one, with the documented chain and
// permission, registered in the documented order; and the router holds exactly these routes.
TEST_F(RouteRegistrationTest, RegisteredRoutesFollowTheTable) {
  // Maps a pattern to its row number, which serves both to find the row and to compare positions.
  // The keys are views into the table's literals, so nothing is copied and nothing can dangle.
  std::map<std::string_view, size_t> index;
  for (size_t i = 0; i < std::size(kRouteTable); ++i) index[kRouteTable[i].pattern] = i;

  const auto& routes = server_->routes();
  // Stops the test here, since with no routes the loop would check nothing, and an equally empty
  // router would then pass the final comparison.
  ASSERT_FALSE(routes.empty());
  // Row number of the route before the current one. The starting 0 is not a real predecessor,
  // which is why the order check skips the first route.
  size_t last = 0;
  std::vector<std::string> patterns;
  for (size_t n = 0; n < routes.size(); ++n) {
    const module::RouteInfo& r = routes[n];
    // Adds the pattern to any failure reported in this round of the loop, so the expectations
    // below need not print it themselves.
    SCOPED_TRACE(r.pattern);
    patterns.push_back(r.pattern);
    auto it = index.find(r.pattern);
    // Has to be an ASSERT: it leaves the test before the next line dereferences the iterator,
    // which would be undefined for end().
    ASSERT_NE(it, index.end()) << "not a documented route";
    const Documented& doc = kRouteTable[it->second];
    // The two kinds are compared by what ChainName gives for them, so a failure shows that instead
    // of bare enum values.
    EXPECT_EQ(ChainName(r.chain), ChainName(doc.chain));
    EXPECT_EQ(r.permission, doc.permission);
    if (n > 0) {
      // Strictly greater, so a pattern registered twice fails as well as one out of place. Gaps
      // are allowed: "GET /healthz" at row 0 is followed by "GET /readyz" at row 1, but if the
      // twelve email and webmail rows are absent, the stack logs at row 65 may be followed by "GET
      // /api/v1/ftp/users" at row 78.
      EXPECT_GT(it->second, last) << "registered out of order";
    }
    // Updated even after a failed order check, so one misplaced route does not make every later
    // one fail against an old position.
    last = it->second;
  }
  // Compares the recorded list with the router's own, element by element and in order. It catches
  // a route put on the router without being recorded, which the loop above could not see, and one
  // recorded but never put on the router.
  EXPECT_EQ(server_->router().Patterns(), patterns);
}

// The routes that take only a small body declare it, through every chain and audit wrapper, so
// that a longer one is refused from its head; the others leave the server's own cap.
TEST_F(RouteRegistrationTest, SmallBodyRoutesDeclareTheirCap) {
  // Asks the router directly, without sending a request, because the same BodyCap call decides the
  // limit in the body_cap option that Server::New sets up.
  const http::Router& router = server_->router();
  // The path is a concrete request path without the method, unlike the table's patterns. An empty
  // cap means that the route declares none and the server falls back to its own limit. In the rows
  // below, 64 << 10 is 65536 bytes. The cron row is the counterexample: it shows that a route
  // without a declaration does not pick up a small limit.
  struct Case {
    const char* method;
    const char* path;
    std::optional<size_t> cap;
  } cases[] = {
      {"POST", "/api/v1/auth/login", 1024},
      {"POST", "/api/v1/login", 1024},
      {"POST", "/api/v1/auth/logout", 1024},
      {"POST", "/api/v1/auth/change-password", 64 << 10},
      {"POST", "/api/v1/settings/password", 64 << 10},
      {"POST", "/api/v1/cron", std::nullopt},
  };
  for (const Case& c : cases) {
    // The first operand is made a std::string because two C string pointers cannot be joined with
    // +.
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Compares optionals, so the cron row passes only if no cap is declared; a declared cap equal
    // to the server's default would still fail.
    EXPECT_EQ(router.BodyCap(c.method, c.path), c.cap);
  }
}

// The probes, the health report, the metrics, the system endpoints, the file manager, FTP
// accounts, backups, stacks, projects, telemetry, object storage and domains exist in this build;
// the parts whose subsystem this build does not carry (mailboxes without a mail directory) are
// absent and answered by the router's not-found reply.
TEST_F(RouteRegistrationTest, ProbesPresentAbsentPartsMissing) {
  // Holds copies of the registered patterns for lookup by exact text. Order and duplicates are
  // lost here, which is fine because the table test above checks them.
  std::set<std::string> have;
  for (const auto& r : server_->routes()) have.insert(r.pattern);
  // These are patterns, not request paths, so placeholders are spelled as registered. Several
  // parts are represented by an early and a late route, such as "GET /api/v1/cron" and its
  // next-runs, which shows that registration got through the part and did not just begin. Removing
  // a route from the server means removing it here too.
  for (const char* p : {"GET /healthz",
                        "GET /readyz",
                        "GET /api/v1/health",
                        "GET /api/v1/files",
                        "POST /api/v1/files/upload",
                        "POST /api/v1/files/extract",
                        "GET /api/v1/backups",
                        "POST /api/v1/backups/{name}/restore",
                        "GET /api/v1/cron",
                        "GET /api/v1/cron/{id}/next-runs",
                        "GET /api/v1/stacks",
                        "POST /api/v1/stacks/{name}/rollback",
                        "GET /metrics",
                        "GET /api/v1/system/panel",
                        "GET /api/v1/system/mesh-ingress/check",
                        "GET /api/v1/docker/ping",
                        "DELETE /api/v1/docker/networks/{id}",
                        "GET /api/v1/projects",
                        "POST /api/v1/projects/{id}/deploy",
                        "GET /api/v1/ftp/users",
                        "DELETE /api/v1/ftp/users/{id}",
                        "GET /api/v1/ftp/status",
                        "GET /api/v1/telemetry/live",
                        "GET /api/v1/telemetry/stream",
                        "GET /api/v1/storage/tq3/status",
                        "DELETE /api/v1/storage/tq3/credentials/{accessKey}",
                        "GET /api/v1/services",
                        "GET /api/v1/services/{id}/logs",
                        "GET /api/v1/databases",
                        "GET /api/v1/databases/{id}/stats",
                        "GET /api/v1/domains",
                        "DELETE /api/v1/domains/{id}"}) {
    // EXPECT rather than ASSERT, so one run reports every missing route, each by its pattern.
    EXPECT_TRUE(have.count(p)) << p;
  }
  // A loop over one entry, so that further routes expected to be absent can be added to the list.
  for (const char* p : {"GET /api/v1/email/accounts"}) {
    EXPECT_FALSE(have.count(p)) << p;
  }
  // Sends a request as well, since the list only shows what was recorded. The 404 shows that a
  // client sees an absent part as a path that does not exist, not as a server error.
  EXPECT_EQ(Do("GET", "/api/v1/email/accounts").code(), 404);
}

}  // namespace
}  // namespace vt::server
