// The seam between the server and its parts, seen through a part of the test's own: its routes
// join the route table in the table's order, its audited routes write their records, its health
// entries and events reach the reports, and the listener calls its life-cycle hooks in order.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "backup/audit_specs.h"
#include "base/json.h"
#include "http/router.h"
#include "http/send.h"
#include "server/access_fixture.h"
#include "server/audit_trail.h"
#include "server/route_registry.h"
#include "server/test_part.h"
#include "testing/assert_ok.h"
#include "testing/call_log.h"

namespace vt::server {
namespace {

TEST(RouteGroupTest, PathsFallIntoTheirDocumentedGroups) {
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {"GET /api/v1/health", "GET /metrics"},  // one group: equal
      {"GET /metrics", "POST /api/v1/login"},
      {"POST /api/v1/auth/change-password", "GET /api/v1/projects"},
      {"GET /api/v1/storage/tq3/status", "GET /api/v1/services"},
      {"GET /api/v1/cron/{id}/next-runs", "GET /api/v1/telemetry/live"},
      {"GET /api/v1/logs/events", "GET /api/v1/audit"},
      {"GET /api/v1/policy", "POST /api/v1/backups/rotate-key"},
      {"POST /api/v1/backups", "GET /api/v1/settings"},
      {"POST /api/v1/settings/password", "DELETE /api/v1/users/{id}"},
      {"DELETE /api/v1/users/{id}", "GET /api/v1/example"},  // undocumented: last
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " / " + c.after);
    EXPECT_LE(RouteGroupOf(c.before), RouteGroupOf(c.after));
  }
  EXPECT_EQ(RouteGroupOf("GET /api/v1/health"), RouteGroupOf("GET /metrics"));
  // A prefix only counts at a segment boundary.
  EXPECT_NE(RouteGroupOf("GET /api/v1/cronjobs"), RouteGroupOf("GET /api/v1/cron"));
  EXPECT_NE(RouteGroupOf("GET /api/v1/healthz"), RouteGroupOf("GET /api/v1/health"));
}

class PartSeamTest : public AccessTest {
 protected:
  void AddParts(std::vector<PartFactory>& parts) override {
    auto part = std::make_unique<TestPart>();
    auto answer = [this](std::string id) {
      return [this, id](http::ResponseWriter& w, http::Request&) {
        ++reached_;
        http::SendJSON(w, 201, base::Json{{"id", id}});
      };
    };
    // Registered out of the table's order, as a part that knows nothing of the others would
    // (the node's own backup part adds the backup routes).
    part->routes_ = {
        {"POST /api/v1/example", module::ChainKind::kMutationJSON, "manage_backups", answer("b1"),
         &backup::kAuditCreate},
        {"GET /api/v1/example", module::ChainKind::kViewer, "view_system", answer("x")},
        {"GET /api/v1/ftp/users", module::ChainKind::kViewer, "view_ftp", answer("f")},
        {"GET /api/v1/health/example", module::ChainKind::kAdminOnly, "admin", answer("m")},
    };
    part->health_ = {{.name = "example", .status = "ok"},
                     {.name = "ftp", .status = "error", .error = "server stopped"}};
    part->events_ = {{.id = "example:1",
                      .title = "Example run",
                      .source = "example",
                      .type = "info",
                      .timestamp = base::Time::FromUnix(1700000000)}};
    parts.push_back(TestPartFactory(&part_, std::move(part)));
  }

  std::vector<std::string> Patterns() const {
    std::vector<std::string> out;
    for (const auto& r : server_->routes()) out.push_back(r.pattern);
    return out;
  }

  TestPart* part_ = nullptr;
  int reached_ = 0;
};

TEST_F(PartSeamTest, PartRoutesTakeTheirPlaceInTheTable) {
  const auto patterns = Patterns();
  auto at = [&](const std::string& p) {
    auto it = std::find(patterns.begin(), patterns.end(), p);
    EXPECT_NE(it, patterns.end()) << p;
    return it - patterns.begin();
  };
  // Documented places: a route under the health report right after it, FTP before the events,
  // backups between the policy and the settings; the route outside every group comes last.
  EXPECT_EQ(at("GET /api/v1/health/example"), at("GET /api/v1/health") + 1);
  EXPECT_LT(at("POST /api/v1/change-password"), at("GET /api/v1/ftp/users"));
  EXPECT_LT(at("GET /api/v1/ftp/users"), at("GET /api/v1/events"));
  EXPECT_EQ(at("POST /api/v1/backups"), at("GET /api/v1/policy") + 1);
  EXPECT_EQ(at("GET /api/v1/settings"), at("POST /api/v1/backups/rotate-key") + 1);
  EXPECT_EQ(at("GET /api/v1/example"), static_cast<long>(patterns.size()) - 1);
  EXPECT_EQ(server_->router().Patterns(), patterns);
}

TEST_F(PartSeamTest, PartRoutesRunBehindTheirChains) {
  const auto viewer = SessionOf("viewer");
  const auto admin = SessionOf("admin");
  EXPECT_EQ(Send({.target = "/api/v1/example"}).status, 401);
  EXPECT_EQ(SendAs(viewer, "GET", "/api/v1/example").status, 201);
  EXPECT_EQ(SendAs(viewer, "GET", "/api/v1/health/example").code(), "INSUFFICIENT_PRIVILEGE");
  EXPECT_EQ(SendAs(admin, "GET", "/api/v1/health/example").status, 201);
  EXPECT_EQ(reached_, 2);
}

TEST_F(PartSeamTest, AuditedPartRouteWritesOneRecord) {
  const auto admin = SessionOf("admin");
  auto reply = SendAs(admin, "POST", "/api/v1/example", "{}", "192.0.2.4:1");
  EXPECT_EQ(reply.status, 201);
  const auto records = AuditRecords("backup_create");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value("resource", ""), "backup:unknown");  // the reply holds no name
  EXPECT_EQ(records[0].value("result", ""), "ok");
  EXPECT_EQ(records[0].value("detail", ""), "Backup created");
  EXPECT_EQ(records[0].value("client_ip", ""), "192.0.2.4");
  EXPECT_EQ(records[0].value("username", ""), "admin-user");
}

TEST_F(PartSeamTest, PartHealthEntriesJoinTheReport) {
  const auto reply = Send({.target = "/api/v1/health"});
  ASSERT_EQ(reply.status, 200);
  const base::Json& sub = reply.json["data"]["subsystems"];
  std::vector<std::string> names;
  for (const auto& [k, v] : sub.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"cron", "disk", "docker", "example", "ftp", "imap",
                                             "smtp", "sqlite"}));
  EXPECT_EQ(sub["example"]["status"], "ok");
  // A part's entry replaces the placeholder of a subsystem that is not built.
  EXPECT_EQ(sub["ftp"]["status"], "error");
  EXPECT_EQ(sub["ftp"]["error"], "server stopped");
  EXPECT_EQ(sub["imap"]["status"], "unavailable");
}

TEST_F(PartSeamTest, DegradedPartTurnsTheReportDegraded) {
  part_->health_ = {{.name = "smtp", .status = "error", .error = "bind", .degraded = true}};
  const auto reply = Send({.target = "/api/v1/health"});
  EXPECT_EQ(reply.json["data"]["status"], "degraded");
  EXPECT_EQ(reply.json["data"]["subsystems"]["smtp"]["status"], "error");
}

TEST_F(PartSeamTest, PartEventsReachTheFeedWithTheCallersScope) {
  const auto viewer = SessionOf("viewer");
  auto reply = SendAs(viewer, "GET", "/api/v1/events?source=example");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const base::Json& items = reply.json["data"]["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], "example:1");
  EXPECT_EQ(part_->last_scope_.user_id, viewer.user_id);
  EXPECT_FALSE(part_->last_scope_.admin);

  const auto admin = SessionOf("admin");
  ASSERT_EQ(SendAs(admin, "GET", "/api/v1/events").status, 200);
  EXPECT_TRUE(part_->last_scope_.admin);
}

// A part whose StartServing sends the process the shutdown signal: the listener then runs the
// whole orderly shutdown, calling the part's hooks in order while the store is still open.
class LifeCycleTest : public ServerFixture {
 protected:
  void AddParts(std::vector<PartFactory>& parts) override {
    parts.push_back([this](const PartEnv& env) -> std::unique_ptr<module::Part> {
      return std::make_unique<HookPart>(env.store, calls_);
    });
  }

  // Its start goes on for a while after the signal, as a slow start-up would: a stop hook that
  // ran meanwhile would end the wait early and be recorded before "start done".
  class HookPart final : public module::Part {
   public:
    HookPart(store::Store& store, testing::CallLog& calls) : store_(store), calls_(calls) {}
    std::string_view Name() const override { return "hook part"; }
    void RegisterRoutes(module::RouteRegistrar&) override {}
    void StartServing() override {
      calls_.Add("start");
      kill(getpid(), SIGTERM);
      calls_.WaitFor("stop", std::chrono::milliseconds(300));
      calls_.Add("start done");
    }
    void StopBeforeHTTP() override { calls_.Add("stop-before-http"); }
    void Stop() override {
      calls_.Add(store_.QueryInt("SELECT 1") ? "stop, store open" : "stop, store closed");
    }

   private:
    store::Store& store_;
    testing::CallLog& calls_;
  };

  testing::CallLog calls_;
};

TEST_F(LifeCycleTest, ListenerCallsTheHooksInShutdownOrder) {
  ASSERT_OK(server_->StartTLS("", ""));
  EXPECT_EQ(calls_.Get(), (std::vector<std::string>{"start", "start done", "stop-before-http",
                                                    "stop, store open"}));
  EXPECT_FALSE(store_->QueryInt("SELECT 1"));  // closed by the shutdown, after the parts
  server_.reset();  // the destructor does not run the hooks a second time
  EXPECT_EQ(calls_.Get().size(), 4u);
}

TEST_F(LifeCycleTest, AServerThatNeverServedStopsInTheSameOrder) {
  server_.reset();
  EXPECT_EQ(calls_.Get(), (std::vector<std::string>{"stop-before-http", "stop, store open"}));
  EXPECT_OK(store_->QueryInt("SELECT 1"));  // the store is its owner's to close
}

}  // namespace
}  // namespace vt::server
