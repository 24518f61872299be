#include "server/http_audit.h"

#include <gtest/gtest.h>

#include <string>

#include "http/send.h"
#include "server/access_fixture.h"
#include "server/chains.h"
#include "testing/assert_ok.h"

namespace vt::server {
namespace {

TEST(AuditStatusRecorderTest, RecordsStatusAndBodyWhilePassingThrough) {
  {
    http::ResponseRecorder real;
    module::AuditStatusRecorder rec(real);
    rec.header().Set("X-A", "1");
    EXPECT_OK(rec.Write("hello "));
    EXPECT_OK(rec.Write("world"));
    EXPECT_EQ(rec.recorded_status(), 200);
    EXPECT_EQ(rec.body(), "hello world");
    EXPECT_EQ(real.body(), "hello world");
    EXPECT_EQ(real.result_headers().Get("X-A"), "1");
  }
  {
    http::ResponseRecorder real;
    module::AuditStatusRecorder rec(real);
    EXPECT_EQ(rec.recorded_status(), 0);
    rec.WriteHeader(201);
    rec.WriteHeader(409);  // the last call wins in the record
    EXPECT_EQ(rec.recorded_status(), 409);
    EXPECT_EQ(real.code(), 201);
  }
}

class HTTPAuditTest : public AccessTest {
 protected:
  // Runs `h` behind a recorder on `chain` and writes the wrapped record through `sink` (the
  // server's unless told otherwise).
  void Wrapped(module::ChainKind chain, http::Handler h, Req q, module::AuditSink* sink = nullptr) {
    q.content_type = "application/json";
    if (sink == nullptr) sink = &server_->audit();
    http::Handler wrapped = [sink, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
      module::AuditStatusRecorder rec(w);
      h(rec, r);
      module::RecordWrapped(*sink, r, rec, "thing_change", "thing:1", "Thing changed",
                            "Thing change failed");
    };
    http::Request r = Build(q);
    Run(server_->BuildChain(chain, "manage_cron", std::move(wrapped)), r);
  }
};

TEST_F(HTTPAuditTest, WrappedRecordsFollowTheStatus) {
  const auto admin = SessionOf("admin");
  const Req q{.method = "POST",
              .target = "/api/v1/cron",
              .bearer = admin.token,
              .csrf = admin.csrf_token,
              .remote = "192.0.2.33:7"};
  struct Case {
    const char* name;
    http::Handler h;
    const char* result;
    const char* detail;
  } cases[] = {
      {"writes nothing", [](http::ResponseWriter&, http::Request&) {}, "ok", "Thing changed"},
      {"201",
       [](http::ResponseWriter& w, http::Request&) {
         http::SendJSON(w, 201, base::Json::object());
       },
       "ok", "Thing changed"},
      {"409",
       [](http::ResponseWriter& w, http::Request&) {
         http::SendError(w, 409, "CONFLICT", "taken");
       },
       "error", "Thing change failed"},
      {"404",
       [](http::ResponseWriter& w, http::Request&) {
         http::SendError(w, 404, "NOT_FOUND", "gone");
       },
       "error", "Thing change failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wrapped(module::ChainKind::kMutationJSON, c.h, q);
    auto records = AuditRecords("thing_change");
    ASSERT_FALSE(records.empty());
    const auto& rec = records.back();
    EXPECT_EQ(rec["result"], c.result);
    EXPECT_EQ(rec["detail"], c.detail);
    EXPECT_EQ(rec["resource"], "thing:1");
    EXPECT_EQ(rec["user_id"], admin.user_id);
    EXPECT_EQ(rec["username"], "admin-user");
    EXPECT_EQ(rec["client_ip"], "192.0.2.33");
    EXPECT_EQ(rec["protocol"], "http");
    EXPECT_FALSE(rec.contains("request_id"));
  }
  EXPECT_EQ(AuditRecords("thing_change").size(), std::size(cases));
}

TEST_F(HTTPAuditTest, RecordWithoutSessionCarriesTheRequestIDOfThePublicChain) {
  Wrapped(module::ChainKind::kPublic, [](http::ResponseWriter&, http::Request&) {},
          {.target = "/api/v1/x", .remote = "no-port"});
  auto records = AuditRecords("thing_change");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].contains("user_id"));
  EXPECT_FALSE(records[0].contains("username"));
  EXPECT_EQ(records[0]["client_ip"], "unknown");
  EXPECT_EQ(records[0]["request_id"].get<std::string>().size(), 64u);
}

TEST_F(HTTPAuditTest, NothingWithoutALogger) {
  const std::unique_ptr<audit::AuditLogger> no_logger;
  HTTPAuditSink sink(no_logger, clock_);
  http::Request r;
  sink.Record(r, "thing_change", "thing:1", "ok", "a");
  int ran = 0;
  Wrapped(
      module::ChainKind::kPublic, [&](http::ResponseWriter&, http::Request&) { ++ran; },
      {.target = "/api/v1/x"}, &sink);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(AuditRecords("thing_change").empty());
}

}  // namespace
}  // namespace vt::server
