#include "server/route_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"
#include "server/server_fixture.h"

namespace vt::server {
namespace {

struct Documented {
  std::string_view pattern;
  ChainKind chain;
  std::string_view permission;  // the permission, "admin" for the role check, "" for none
};

// The whole HTTP interface of a node with every part built, in the order of registration.
constexpr Documented kRouteTable[] = {
    // Health, readiness and metrics
    {"GET /healthz", ChainKind::kPublic, ""},
    {"GET /readyz", ChainKind::kPublic, ""},
    {"GET /api/v1/health", ChainKind::kPublic, ""},
    {"GET /metrics", ChainKind::kAdminOnly, "admin"},
    // Authentication
    {"POST /api/v1/login", ChainKind::kPublic, ""},
    {"POST /api/v1/auth/login", ChainKind::kPublic, ""},
    {"POST /api/v1/logout", ChainKind::kPublic, ""},
    {"POST /api/v1/auth/logout", ChainKind::kPublic, ""},
    {"GET /api/v1/auth/me", ChainKind::kSessionOnly, ""},
    {"POST /api/v1/change-password", ChainKind::kPasswordChange, ""},
    {"POST /api/v1/auth/change-password", ChainKind::kPasswordChange, ""},
    // Projects
    {"GET /api/v1/projects", ChainKind::kViewer, "view_projects"},
    {"POST /api/v1/projects", ChainKind::kMutationJSON, "manage_projects"},
    {"GET /api/v1/projects/{id}", ChainKind::kViewer, "view_projects"},
    {"PUT /api/v1/projects/{id}", ChainKind::kMutationJSON, "manage_projects"},
    {"DELETE /api/v1/projects/{id}", ChainKind::kMutation, "manage_projects"},
    {"POST /api/v1/projects/{id}/deploy", ChainKind::kMutationJSON, "manage_projects"},
    // Object storage
    {"GET /api/v1/storage/tq3/status", ChainKind::kViewer, "view_storage"},
    {"POST /api/v1/storage/tq3/buckets", ChainKind::kMutationJSON, "manage_storage"},
    {"DELETE /api/v1/storage/tq3/buckets", ChainKind::kMutationJSON, "manage_storage"},
    {"GET /api/v1/storage/tq3/buckets/{bucket}/usage", ChainKind::kViewer, "view_storage"},
    {"PUT /api/v1/storage/tq3/buckets/{bucket}/quota", ChainKind::kMutationJSON, "manage_storage"},
    {"POST /api/v1/storage/tq3/credentials", ChainKind::kMutationJSON, "manage_storage"},
    {"DELETE /api/v1/storage/tq3/credentials/{accessKey}", ChainKind::kMutation, "manage_storage"},
    // Services
    {"GET /api/v1/services", ChainKind::kViewer, "view_services"},
    {"POST /api/v1/services", ChainKind::kMutationJSON, "manage_services"},
    {"GET /api/v1/services/{id}", ChainKind::kViewer, "view_services"},
    {"GET /api/v1/services/{id}/activity", ChainKind::kViewer, "view_services"},
    {"PUT /api/v1/services/{id}", ChainKind::kMutationJSON, "manage_services"},
    {"DELETE /api/v1/services/{id}", ChainKind::kMutation, "manage_services"},
    {"POST /api/v1/services/{id}/start", ChainKind::kMutationJSON, "manage_services"},
    {"POST /api/v1/services/{id}/stop", ChainKind::kMutationJSON, "manage_services"},
    {"POST /api/v1/services/{id}/restart", ChainKind::kMutationJSON, "manage_services"},
    {"GET /api/v1/services/{id}/logs", ChainKind::kViewer, "view_services"},
    // Domains
    {"GET /api/v1/domains", ChainKind::kViewer, "view_domains"},
    {"POST /api/v1/domains", ChainKind::kMutationJSON, "manage_domains"},
    {"GET /api/v1/domains/{id}", ChainKind::kViewer, "view_domains"},
    {"PUT /api/v1/domains/{id}", ChainKind::kMutationJSON, "manage_domains"},
    {"DELETE /api/v1/domains/{id}", ChainKind::kMutation, "manage_domains"},
    // Docker
    {"GET /api/v1/docker/ping", ChainKind::kViewer, "view_docker"},
    {"GET /api/v1/docker/info", ChainKind::kViewer, "view_docker"},
    {"GET /api/v1/docker/containers", ChainKind::kViewer, "view_docker"},
    {"POST /api/v1/docker/containers", ChainKind::kMutationJSON, "manage_docker"},
    {"POST /api/v1/docker/containers/{id}/start", ChainKind::kMutationJSON, "manage_docker"},
    {"POST /api/v1/docker/containers/{id}/stop", ChainKind::kMutationJSON, "manage_docker"},
    {"POST /api/v1/docker/containers/{id}/restart", ChainKind::kMutationJSON, "manage_docker"},
    {"DELETE /api/v1/docker/containers/{id}", ChainKind::kMutation, "manage_docker"},
    {"GET /api/v1/docker/containers/{id}/logs", ChainKind::kViewer, "view_docker"},
    {"GET /api/v1/docker/images", ChainKind::kViewer, "view_docker"},
    {"POST /api/v1/docker/images/pull", ChainKind::kMutationJSON, "manage_docker"},
    {"DELETE /api/v1/docker/images/{id}", ChainKind::kMutation, "manage_docker"},
    {"GET /api/v1/docker/volumes", ChainKind::kViewer, "view_docker"},
    {"POST /api/v1/docker/volumes", ChainKind::kMutationJSON, "manage_docker"},
    {"DELETE /api/v1/docker/volumes/{id}", ChainKind::kMutation, "manage_docker"},
    {"GET /api/v1/docker/networks", ChainKind::kViewer, "view_docker"},
    {"POST /api/v1/docker/networks", ChainKind::kMutationJSON, "manage_docker"},
    {"DELETE /api/v1/docker/networks/{id}", ChainKind::kMutation, "manage_docker"},
    // Stacks
    {"POST /api/v1/stacks/deploy", ChainKind::kMutation, "manage_stacks"},
    {"GET /api/v1/stacks", ChainKind::kViewer, "view_stacks"},
    {"GET /api/v1/stacks/{name}", ChainKind::kViewer, "view_stacks"},
    {"GET /api/v1/stacks/{name}/activity", ChainKind::kViewer, "view_stacks"},
    {"POST /api/v1/stacks/{name}/stop", ChainKind::kMutationJSON, "manage_stacks"},
    {"DELETE /api/v1/stacks/{name}", ChainKind::kMutation, "manage_stacks"},
    {"POST /api/v1/stacks/{name}/restart", ChainKind::kMutationJSON, "manage_stacks"},
    {"POST /api/v1/stacks/{name}/rollback", ChainKind::kMutationJSON, "manage_stacks"},
    {"GET /api/v1/stacks/{name}/logs", ChainKind::kViewer, "view_stacks"},
    // Email
    {"GET /api/v1/email/accounts", ChainKind::kViewer, "view_email"},
    {"POST /api/v1/email/accounts", ChainKind::kMutationJSON, "manage_email"},
    {"PUT /api/v1/email/accounts/{id}", ChainKind::kMutationJSON, "manage_email"},
    {"DELETE /api/v1/email/accounts/{id}", ChainKind::kMutation, "manage_email"},
    {"GET /api/v1/email/groups", ChainKind::kViewer, "view_email"},
    {"POST /api/v1/email/groups", ChainKind::kMutationJSON, "manage_email"},
    {"DELETE /api/v1/email/groups/{id}", ChainKind::kMutation, "manage_email"},
    // Webmail
    {"GET /api/v1/webmail/folders", ChainKind::kViewer, "view_email"},
    {"GET /api/v1/webmail/messages", ChainKind::kViewer, "view_email"},
    {"GET /api/v1/webmail/messages/{id}", ChainKind::kViewer, "view_email"},
    {"DELETE /api/v1/webmail/messages/{id}", ChainKind::kMutation, "manage_email"},
    {"POST /api/v1/webmail/messages", ChainKind::kMutationJSON, "manage_email"},
    // FTP
    {"GET /api/v1/ftp/users", ChainKind::kViewer, "view_ftp"},
    {"POST /api/v1/ftp/users", ChainKind::kMutationJSON, "manage_ftp"},
    {"GET /api/v1/ftp/users/{id}", ChainKind::kViewer, "view_ftp"},
    {"PUT /api/v1/ftp/users/{id}", ChainKind::kMutationJSON, "manage_ftp"},
    {"DELETE /api/v1/ftp/users/{id}", ChainKind::kMutation, "manage_ftp"},
    {"GET /api/v1/ftp/status", ChainKind::kViewer, "view_ftp"},
    // Files
    {"GET /api/v1/files", ChainKind::kViewer, "view_files"},
    {"GET /api/v1/files/info", ChainKind::kViewer, "view_files"},
    {"GET /api/v1/files/read", ChainKind::kViewer, "view_files"},
    {"POST /api/v1/files/write", ChainKind::kMutationJSON, "manage_files"},
    {"POST /api/v1/files/upload", ChainKind::kMutation, "manage_files"},
    {"POST /api/v1/files/mkdir", ChainKind::kMutationJSON, "manage_files"},
    {"POST /api/v1/files/rename", ChainKind::kMutationJSON, "manage_files"},
    {"POST /api/v1/files/delete", ChainKind::kMutationJSON, "manage_files"},
    {"GET /api/v1/files/download", ChainKind::kViewer, "view_files"},
    {"POST /api/v1/files/chmod", ChainKind::kMutationJSON, "manage_files"},
    {"GET /api/v1/files/search", ChainKind::kViewer, "view_files"},
    {"POST /api/v1/files/archive", ChainKind::kMutationJSON, "manage_files"},
    {"POST /api/v1/files/extract", ChainKind::kMutationJSON, "manage_files"},
    // Databases
    {"GET /api/v1/databases", ChainKind::kViewer, "view_databases"},
    {"POST /api/v1/databases", ChainKind::kMutationJSON, "manage_databases"},
    {"GET /api/v1/databases/{id}", ChainKind::kViewer, "view_databases"},
    {"PUT /api/v1/databases/{id}", ChainKind::kMutationJSON, "manage_databases"},
    {"DELETE /api/v1/databases/{id}", ChainKind::kMutation, "manage_databases"},
    {"POST /api/v1/databases/{id}/start", ChainKind::kMutationJSON, "manage_databases"},
    {"POST /api/v1/databases/{id}/stop", ChainKind::kMutationJSON, "manage_databases"},
    {"POST /api/v1/databases/{id}/restart", ChainKind::kMutationJSON, "manage_databases"},
    {"GET /api/v1/databases/{id}/stats", ChainKind::kViewer, "view_databases"},
    // Cron
    {"GET /api/v1/cron", ChainKind::kViewer, "view_cron"},
    {"POST /api/v1/cron", ChainKind::kMutationJSON, "manage_cron"},
    {"GET /api/v1/cron/{id}", ChainKind::kViewer, "view_cron"},
    {"PUT /api/v1/cron/{id}", ChainKind::kMutationJSON, "manage_cron"},
    {"DELETE /api/v1/cron/{id}", ChainKind::kMutation, "manage_cron"},
    {"POST /api/v1/cron/{id}/run", ChainKind::kMutationJSON, "manage_cron"},
    {"GET /api/v1/cron/{id}/next-runs", ChainKind::kViewer, "view_cron"},
    // Telemetry
    {"GET /api/v1/telemetry/live", ChainKind::kViewer, "view_system"},
    {"GET /api/v1/telemetry/history", ChainKind::kViewer, "view_system"},
    {"GET /api/v1/telemetry/projects", ChainKind::kViewer, "view_system"},
    {"GET /api/v1/telemetry/alerts", ChainKind::kViewer, "view_system"},
    {"GET /api/v1/telemetry/stream", ChainKind::kViewer, "view_system"},
    // System
    {"GET /api/v1/system/info", ChainKind::kViewer, "view_system"},
    {"GET /api/v1/system/metrics", ChainKind::kViewer, "view_system"},
    {"GET /api/v1/system/logs", ChainKind::kViewer, "view_system"},
    {"GET /api/v1/system/panel", ChainKind::kViewer, "view_system"},
    // The check writes a probe to the coordinator: administrators only, rate-limited.
    {"GET /api/v1/system/mesh-ingress/check", ChainKind::kMutation, "manage_settings"},
    // Events
    {"GET /api/v1/events", ChainKind::kViewer, "view_system"},
    {"GET /api/v1/logs/events", ChainKind::kViewer, "view_system"},
    // Audit trail
    {"GET /api/v1/audit", ChainKind::kAdminOnly, "admin"},
    // Certificates
    {"GET /api/v1/certificates", ChainKind::kAdminOnly, "admin"},
    {"GET /api/v1/certificates/list", ChainKind::kAdminOnly, "admin"},
    // Management gateway
    {"GET /api/v1/management/gateway", ChainKind::kAdminOnly, "admin"},
    {"GET /api/v1/management/gateway/ca.pem", ChainKind::kAdminOnly, "admin"},
    // Policy
    {"GET /api/v1/policy", ChainKind::kViewer, "view_system"},
    // Backups
    {"POST /api/v1/backups", ChainKind::kMutationJSON, "manage_backups"},
    {"GET /api/v1/backups", ChainKind::kViewer, "view_backups"},
    {"DELETE /api/v1/backups/{name}", ChainKind::kMutation, "manage_backups"},
    {"POST /api/v1/backups/{name}/restore", ChainKind::kMutationJSON, "manage_backups"},
    {"POST /api/v1/backups/rotate-key", ChainKind::kMutationJSON, "manage_backups"},
    // Settings
    {"GET /api/v1/settings", ChainKind::kViewer, "view_system"},
    {"PUT /api/v1/settings", ChainKind::kMutationJSON, "manage_settings"},
    {"POST /api/v1/settings/password", ChainKind::kMutationJSON, "manage_settings"},
    // Users
    {"GET /api/v1/users", ChainKind::kViewer, "manage_users"},
    {"POST /api/v1/users", ChainKind::kMutationJSON, "manage_users"},
    {"GET /api/v1/users/{id}", ChainKind::kViewer, "manage_users"},
    {"PUT /api/v1/users/{id}", ChainKind::kMutationJSON, "manage_users"},
    {"DELETE /api/v1/users/{id}", ChainKind::kMutation, "manage_users"},

};

TEST(RouteTableTest, TheDocumentedTableHoldsTheChainCounts) {
  std::map<ChainKind, int> per_chain;
  std::set<std::string_view> patterns;
  for (const auto& r : kRouteTable) {
    ++per_chain[r.chain];
    EXPECT_TRUE(patterns.insert(r.pattern).second) << r.pattern;
    const bool needs_name = r.chain == ChainKind::kViewer || r.chain == ChainKind::kMutation ||
                            r.chain == ChainKind::kMutationJSON || r.chain == ChainKind::kAdminOnly;
    EXPECT_EQ(!r.permission.empty(), needs_name) << r.pattern;
  }
  EXPECT_EQ(std::size(kRouteTable), 144u);
  EXPECT_EQ(per_chain[ChainKind::kPublic], 7);
  EXPECT_EQ(per_chain[ChainKind::kSessionOnly], 1);
  EXPECT_EQ(per_chain[ChainKind::kPasswordChange], 2);
  EXPECT_EQ(per_chain[ChainKind::kViewer], 56);
  EXPECT_EQ(per_chain[ChainKind::kMutation], 20);
  EXPECT_EQ(per_chain[ChainKind::kMutationJSON], 52);
  EXPECT_EQ(per_chain[ChainKind::kAdminOnly], 6);
}

// A node with an application directory and an FTP home, so the file manager's and the FTP
// routes are registered too.
class RouteRegistrationTest : public ServerFixture {
 protected:
  void ConfigureTest(config::Config& c) override {
    c.app_dir = dir_.Join("apps");
    c.ftp_home_dir = dir_.Join("ftp");
  }
};

// Every route this build registers is a documented one, with the documented chain and
// permission, registered in the documented order; and the router holds exactly these routes.
TEST_F(RouteRegistrationTest, RegisteredRoutesFollowTheTable) {
  std::map<std::string_view, size_t> index;
  for (size_t i = 0; i < std::size(kRouteTable); ++i) index[kRouteTable[i].pattern] = i;

  const auto& routes = server_->routes();
  ASSERT_FALSE(routes.empty());
  size_t last = 0;
  std::vector<std::string> patterns;
  for (size_t n = 0; n < routes.size(); ++n) {
    const RouteInfo& r = routes[n];
    SCOPED_TRACE(r.pattern);
    patterns.push_back(r.pattern);
    auto it = index.find(r.pattern);
    ASSERT_NE(it, index.end()) << "not a documented route";
    const Documented& doc = kRouteTable[it->second];
    EXPECT_EQ(ChainName(r.chain), ChainName(doc.chain));
    EXPECT_EQ(r.permission, doc.permission);
    if (n > 0) {
      EXPECT_GT(it->second, last) << "registered out of order";
    }
    last = it->second;
  }
  EXPECT_EQ(server_->router().Patterns(), patterns);
}

// The probes, the health report, the metrics, the system endpoints, the file manager, FTP
// accounts, backups, stacks, projects, telemetry, object storage and domains exist in this build;
// the areas whose subsystem this build does not carry (mailboxes without a mail directory) are
// absent and answered by the router's not-found reply.
TEST_F(RouteRegistrationTest, ProbesPresentAbsentPartsMissing) {
  std::set<std::string> have;
  for (const auto& r : server_->routes()) have.insert(r.pattern);
  for (const char* p : {"GET /healthz", "GET /readyz", "GET /api/v1/health", "GET /api/v1/files",
                        "POST /api/v1/files/upload", "POST /api/v1/files/extract",
                        "GET /api/v1/backups", "POST /api/v1/backups/{name}/restore",
                        "GET /api/v1/cron", "GET /api/v1/cron/{id}/next-runs", "GET /api/v1/stacks",
                        "POST /api/v1/stacks/{name}/rollback", "GET /metrics",
                        "GET /api/v1/system/panel", "GET /api/v1/system/mesh-ingress/check",
                        "GET /api/v1/docker/ping", "DELETE /api/v1/docker/networks/{id}",
                        "GET /api/v1/projects", "POST /api/v1/projects/{id}/deploy",
                        "GET /api/v1/ftp/users", "DELETE /api/v1/ftp/users/{id}",
                        "GET /api/v1/ftp/status", "GET /api/v1/telemetry/live", "GET /api/v1/telemetry/stream",
                        "GET /api/v1/storage/tq3/status",
                        "DELETE /api/v1/storage/tq3/credentials/{accessKey}",
                        "GET /api/v1/services", "GET /api/v1/services/{id}/logs",
                        "GET /api/v1/databases", "GET /api/v1/databases/{id}/stats",
                        "GET /api/v1/domains", "DELETE /api/v1/domains/{id}"}) {
    EXPECT_TRUE(have.count(p)) << p;
  }
  for (const char* p : {"GET /api/v1/email/accounts"}) {
    EXPECT_FALSE(have.count(p)) << p;
  }
  EXPECT_EQ(Do("GET", "/api/v1/email/accounts").code(), 404);
}

}  // namespace
}  // namespace vt::server
