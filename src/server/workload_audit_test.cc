/*
 * Runs the audit wrapper around a scripted handler and checks that the client gets the handler's
 * reply unchanged while exactly one record is written per request. A table of cases fixes which
 * resource, result and detail each record must carry, including bodies that are not JSON and ids
 * that are not text. The other tests call the resource lookup directly, compare the event names of
 * the specs, and run the wrapper on a sink without a logger.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "backup/audit_specs.h"
#include "cron/audit_specs.h"
#include "database/audit_specs.h"
#include "ftp/audit_specs.h"
#include "http/recorder.h"
#include "http/send.h"
#include "module/audit.h"
#include "server/control_test_fixture.h"
#include "server/http_audit.h"

namespace vt::server {
namespace {

using namespace vt::module;  // the specs and the wrapper

// A stand-in for a workload handler: answers `status` with `body` and remembers the body it
// was given.
struct StandIn {
  // With an empty body this value is never sent, because the handler returns before WriteHeader.
  int status = 200;
  std::string body;  // empty: writes nothing at all
  std::string seen_body;

  // The returned handler captures this object by pointer, so the StandIn must stay alive and in
  // place until the last call. It writes the request body it received back into seen_body.
  http::Handler handler() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      seen_body = r.body;
      if (body.empty()) return;
      w.header().Set("Content-Type", "application/json");
      w.header().Set("X-Handler", "yes");
      w.WriteHeader(status);
      (void)w.Write(body);
    };
  }
};

class WorkloadAuditTest : public ControlServerTest {};

// Sends each case through a freshly wrapped handler and compares both sides: what the client
// receives and what the audit log gains.
TEST_F(WorkloadAuditTest, RecordPerRequest) {
  // A full 64-character id shows that the resource text is not shortened.
  const std::string cron_id(64, 'a');
  struct Case {
    std::string name;
    const AuditSpec* spec;
    // Taken from the request's own member, so the table follows its type and can be assigned to it
    // directly.
    decltype(http::Request::path_params) params;
    std::string request_body;
    int status;
    std::string reply;
    std::string resource, result, detail;
  };
  // The result follows the status and not the body: a cron run answering 200 with exit code 2 is
  // "ok", and a 201 whose reply cannot be read is "ok" with the identifier "unknown". A missing
  // user id of an FTP user leaves the identifier empty instead, as "ftp-user:".
  const std::vector<Case> cases = {
      {"cron created",
       &cron::kAuditCreate,
       {},
       R"({"name":"x"})",
       201,
       R"({"data":{"id":")" + cron_id + R"(","name":"x"}})",
       "cron-job:" + cron_id,
       "ok",
       "Cron job created"},
      {"backup created",
       &backup::kAuditCreate,
       {},
       "",
       201,
       R"({"data":{"name":"morvek-backup-1.tar.gz","size":3}})",
       "backup:morvek-backup-1.tar.gz",
       "ok",
       "Backup created"},
      {"database refused",
       &database::kAuditCreate,
       {},
       "{}",
       400,
       R"({"error":{"code":"BAD_REQUEST","message":"name is required"}})",
       "database:unknown",
       "error",
       "Database creation failed"},
      {"created id not text",
       &database::kAuditCreate,
       {},
       "{}",
       201,
       R"({"data":{"id":7}})",
       "database:unknown",
       "ok",
       "Database created"},
      {"created reply not json",
       &cron::kAuditCreate,
       {},
       "{}",
       201,
       "oops",
       "cron-job:unknown",
       "ok",
       "Cron job created"},
      {"run now with failing job",
       &cron::kAuditRunNow,
       {{"id", "j1"}},
       "{}",
       200,
       R"({"data":{"exit_code":2}})",
       "cron-job:j1",
       "ok",
       "Cron job executed manually"},
      {"missing database",
       &database::kAuditDelete,
       {{"id", "nope"}},
       "",
       404,
       R"({"error":{"code":"NOT_FOUND","message":"database not found"}})",
       "database:nope",
       "error",
       "Database deletion failed"},
      {"ftp create bad body",
       &ftp::kAuditCreateUser,
       {},
       "not json",
       400,
       R"({"error":{"code":"BAD_REQUEST","message":"invalid JSON"}})",
       "ftp-user:",
       "error",
       "FTP user creation failed"},
      {"ftp create",
       &ftp::kAuditCreateUser,
       {},
       R"({"user_id":"u7","home_dir":"/srv/ftp"})",
       201,
       R"({"data":{}})",
       "ftp-user:u7",
       "ok",
       "FTP user created"},
      {"ftp user id not text",
       &ftp::kAuditCreateUser,
       {},
       R"({"user_id":7})",
       400,
       R"({"error":{}})",
       "ftp-user:",
       "error",
       "FTP user creation failed"},
      {"rotate key",
       &backup::kAuditRotateKey,
       {},
       R"({"new_passphrase":"x"})",
       409,
       R"({"error":{}})",
       "backup:key",
       "error",
       "Backup key rotation failed"},
      {"restore",
       &backup::kAuditRestore,
       {{"name", "b.tar.gz"}},
       R"({"confirm":true})",
       200,
       R"({"data":{"status":"restored"}})",
       "backup:b.tar.gz",
       "ok",
       "Backup restore requested"},
      {"writes nothing",
       &ftp::kAuditDeleteUser,
       {{"id", "u9"}},
       "",
       0,
       "",
       "ftp-user:u9",
       "ok",
       "FTP user deleted"},
  };
  // The log is shared by all cases of this test, so the expected size grows by one per pass.
  size_t written = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn inner{.status = c.status, .body = c.reply};
    http::Handler wrapped = WrapAudit(server_->audit(), *c.spec, inner.handler());
    http::Request r = Request("POST", "/api/v1/x", "operator", c.request_body);
    r.path_params = c.params;
    http::ResponseRecorder w;
    wrapped(w, r);

    // The reply reaches the client as the handler wrote it, and the handler saw the body.
    EXPECT_EQ(w.code(), c.status == 0 ? 200 : c.status);
    EXPECT_EQ(w.body(), c.reply);
    // The case that writes nothing never sets the header, so there is nothing to compare.
    if (!c.reply.empty()) {
      EXPECT_EQ(w.result_headers().Get("X-Handler"), "yes");
    }
    // The wrapper of the FTP create reads user_id from the same body, so this proves the handler
    // still gets it whole.
    EXPECT_EQ(inner.seen_body, c.request_body);

    const auto records = Audit();
    // ASSERT rather than EXPECT, as front() on an empty list would be undefined. A second record
    // from one request also stops here, since the size would be one too high.
    ASSERT_EQ(records.size(), ++written);
    // The log grows with each case, so the comparisons below hold only if the newest record comes
    // first.
    const audit::AuditEvent& e = records.front().event;
    EXPECT_EQ(e.event, c.spec->event);
    EXPECT_EQ(e.resource, c.resource);
    EXPECT_EQ(e.result, c.result);
    EXPECT_EQ(e.detail, c.detail);
    EXPECT_EQ(e.protocol, "http");
    EXPECT_EQ(e.user_id, "u-operator");
    EXPECT_EQ(e.username, "operator-user");
    EXPECT_EQ(e.client_ip, "127.0.0.1");
    EXPECT_EQ(e.request_id, "");
  }
}

TEST_F(WorkloadAuditTest, EverySpecNamesItsEvent) {
  const AuditSpec* specs[] = {
      &ftp::kAuditCreateUser,  &ftp::kAuditUpdateUser,   &ftp::kAuditDeleteUser,
      &database::kAuditCreate, &database::kAuditUpdate,  &database::kAuditDelete,
      &database::kAuditStart,  &database::kAuditStop,    &database::kAuditRestart,
      &cron::kAuditCreate,     &cron::kAuditUpdate,      &cron::kAuditDelete,
      &cron::kAuditRunNow,     &backup::kAuditCreate,    &backup::kAuditDelete,
      &backup::kAuditRestore,  &backup::kAuditRotateKey,
  };
  // A set drops duplicates, so 17 entries from 17 specs means that no two share an event name.
  std::set<std::string_view> events;
  for (const auto* s : specs) events.insert(s->event);
  EXPECT_EQ(events.size(), 17u);
  http::Request r;
  // Both parameters are present, so a spec that reads the wrong one gives a visibly different
  // resource.
  r.path_params = {{"id", "d1"}, {"name", "n1"}};
  // A resource from the path does not depend on the status: it is known even for a 500.
  EXPECT_EQ(AuditResource(database::kAuditStop, r, 500, ""), "database:d1");
  EXPECT_EQ(AuditResource(backup::kAuditDelete, r, 200, ""), "backup:n1");
  // Status 0, a handler that set none, counts as success and the reply is read. The same body with
  // 500 below is ignored and gives "unknown".
  EXPECT_EQ(AuditResource(cron::kAuditCreate, r, 0, R"({"data":{"id":"c1"}})"), "cron-job:c1");
  EXPECT_EQ(AuditResource(cron::kAuditCreate, r, 500, R"({"data":{"id":"c1"}})"),
            "cron-job:unknown");
  // An empty name is treated like a missing one.
  EXPECT_EQ(AuditResource(backup::kAuditCreate, r, 201, R"({"data":{"name":""}})"),
            "backup:unknown");
}

TEST_F(WorkloadAuditTest, NoAuditLoggerStillAnswers) {
  // A null logger: the sink has nowhere to write, yet the request must be answered as usual.
  const std::unique_ptr<audit::AuditLogger> no_logger;
  HTTPAuditSink sink(no_logger, clock_);
  StandIn inner{.status = 201, .body = R"({"data":{"id":"x"}})"};
  http::Request r = Request("POST", "/api/v1/cron");
  http::ResponseRecorder w;
  // The wrapper is a temporary called at once, while inner lives to the end of the test.
  WrapAudit(sink, cron::kAuditCreate, inner.handler())(w, r);
  EXPECT_EQ(w.code(), 201);
  EXPECT_TRUE(Audit().empty());
}

}  // namespace
}  // namespace vt::server
