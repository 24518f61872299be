/*
 * Calls the cron endpoints' handler methods directly, with no listener or routing, and checks the
 * status and JSON that a recorder captured. The fixture builds a real store, Scheduler, Runner and
 * Handler around a fake clock, so a job started through the run endpoint executes in a shell while
 * the recorded times stay exact. Tests go through Call, usually after Create has stored a job, and
 * some then read the store to see what a request really left behind. Within a test the steps share
 * one database, so their order matters.
 */
#include "cron/handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "http/recorder.h"
#include "store/store_fixture.h"
#include "testing/assert_ok.h"
#include "testing/time_zone.h"

namespace vt::cron {
namespace {

struct Reply {
  int status;
  base::Json body;
  // Both accessors throw when the key is absent, so reading data() of an error reply ends the test
  // instead of comparing against an empty value.
  const base::Json& data() const { return body.at("data"); }
  std::string message() const { return body.at("error").at("message").get<std::string>(); }
};

class HandlerTest : public store::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Half a minute past the hour, so that the next match of an every-minute job (10:01:00)
    // differs from the current time.
    clock_.Set(base::ParseRFC3339("2026-06-10T10:00:30Z").value());
    scheduler_ = std::make_unique<Scheduler>(db(), dir_.Join("cron"), Runner(clock_, ""), clock_);
    // The handler is given the scheduler by reference, so the scheduler has to exist first.
    handler_ = std::make_unique<Handler>(db(), *scheduler_, clock_);
  }
  void TearDown() override {
    // Reverse order of SetUp: the handler goes before the scheduler it uses, and both go before
    // the fixture takes the store down. Member destructors would run only after that.
    handler_.reset();
    scheduler_.reset();
    StoreFixture::TearDown();
  }

  // An empty `id` leaves the path parameter unset rather than setting it to "". The query is
  // passed raw, so percent escapes in it reach the handler undecoded.
  Reply Call(void (Handler::*method)(http::ResponseWriter&, http::Request&), std::string id = "",
             std::string body = "", std::string query = "") {
    http::Request r;
    r.body = std::move(body);
    r.raw_query = std::move(query);
    if (!id.empty()) r.path_params["id"] = std::move(id);
    http::ResponseRecorder w;
    (handler_.get()->*method)(w, r);
    // A body that is not JSON fails the test here and yields a null value; the status can still be
    // compared, but data() and message() would then throw.
    auto parsed = base::ParseJSON(w.body());
    EXPECT_OK(parsed) << w.body();
    return {w.code(), parsed.value_or(base::Json())};
  }

  // Returns the new job's id. On a refusal it records a failure and returns "" without touching
  // data(), which an error reply lacks.
  std::string Create(const std::string& body) {
    Reply rep = Call(&Handler::HandleCreate, "", body);
    EXPECT_EQ(rep.status, 201) << rep.body.dump();
    return rep.status == 201 ? rep.data().at("id").get<std::string>() : "";
  }

  // Holds the process in UTC for the whole test, so the expected times do not depend on the host's
  // zone.
  testing::ScopedTimeZone zone_{"UTC"};
  std::unique_ptr<Scheduler> scheduler_;
  std::unique_ptr<Handler> handler_;
};

TEST_F(HandlerTest, CreateFillsTheDefaults) {
  Reply rep = Call(&Handler::HandleCreate, "", R"({"name":"nightly","command":"true"})");
  ASSERT_EQ(rep.status, 201);
  const base::Json& d = rep.data();
  EXPECT_EQ(d.at("id").get<std::string>().size(), 64u);
  EXPECT_EQ(d.at("minute"), "0");
  for (const char* f : {"hour", "day", "month", "weekday"}) EXPECT_EQ(d.at(f), "*") << f;
  EXPECT_EQ(d.at("active"), true);
  EXPECT_TRUE(d.at("last_run_at").is_null());
  EXPECT_EQ(d.at("last_exit"), 0);
  // The key is left out, not null, until a run has been recorded; GetDeleteAndRunNow sees it
  // appear after one.
  EXPECT_FALSE(d.contains("last_output"));

  // The capital "Name" is deliberate: create accepts the key in another letter case.
  const std::string paused = Create(R"({"Name":"paused","command":"true","active":false})");
  EXPECT_EQ(store::GetCronJob(db(), paused)->active, false);
}

TEST_F(HandlerTest, CreateRefusals) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The first four bodies fail while being read, wrong value types included, and share one
  // message. The others are well formed and fail validation, which names the field. "5-1" is a
  // reversed range: it selects no value, hence the "empty" wording.
  const Case cases[] = {
      {"{", "invalid JSON"},
      {"[]", "invalid JSON"},
      {R"({"name":5,"command":"true"})", "invalid JSON"},
      {R"({"name":"a","command":"true","active":"yes"})", "invalid JSON"},
      {R"({"command":"true"})", "Cron job name is required"},
      {R"({"name":"a/b","command":"true"})", "Cron job name contains invalid character: /"},
      {R"({"name":"a","command":"ls | wc"})",
       "Cron command: command contains disallowed character sequence: |"},
      {R"({"name":"a"})", "Cron command: command is required"},
      {R"({"name":"a","command":"true","minute":"61"})",
       R"(invalid minute field "61": invalid cron value: 61)"},
      {R"({"name":"a","command":"true","weekday":"5-1"})",
       R"(invalid weekday field "5-1": empty cron field)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply rep = Call(&Handler::HandleCreate, "", c.body);
    EXPECT_EQ(rep.status, 400);
    EXPECT_EQ(rep.body.at("error").at("code"), "BAD_REQUEST");
    EXPECT_EQ(rep.message(), c.message);
  }
  // None of the refused requests may have stored a job.
  EXPECT_TRUE(store::ListCronJobsPaged(db(), 0, 0)->empty());
}

TEST_F(HandlerTest, UpdateChecksWhatItStores) {
  const std::string id = Create(R"({"name":"job","command":"true","hour":"3"})");
  struct Case {
    std::string id;
    std::string body;
    int status;
    std::string message;  // of a failure
  };
  // The cases run in order against one job, so accepted changes add up. Unlike create, a wrong
  // type is reported by field name. A body without a known field gets the route's 500 text, and an
  // unknown id gets 404 whether the change is a name or a schedule field.
  const Case cases[] = {
      {id, R"({"hour":"25"})", 400, R"(invalid hour field "25": invalid cron value: 25)"},
      {id, R"({"day":"31","month":"2"})", 200, ""},  // valid, though it never matches
      {id, R"({"active":false})", 200, ""},
      {id, R"({"command":"ls | wc"})", 400,
       "Cron command: command contains disallowed character sequence: |"},
      {id, R"({"minute":5})", 400, "minute must be a text"},
      {id, R"({"active":"no"})", 400, "active must be true or false"},
      {id, R"({"name":null})", 400, "name must be a text"},
      {id, "{}", 500, "failed to update cron job"},
      {id, R"({"other":1})", 500, "failed to update cron job"},
      {id, "[1]", 400, "invalid JSON"},
      {"missing", R"({"name":"x"})", 404, "cron job not found"},
      {"missing", R"({"hour":"1"})", 404, "cron job not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply rep = Call(&Handler::HandleUpdate, c.id, c.body);
    EXPECT_EQ(rep.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(rep.message(), c.message);
    }
  }
  // The sum of the cases: day and active come from the two accepted updates, while hour keeps "3"
  // and command keeps "true" because "25" and the pipe were refused.
  const store::CronJob stored = store::GetCronJob(db(), id).value();
  EXPECT_EQ(stored.hour, "3");
  EXPECT_EQ(stored.day, "31");
  EXPECT_EQ(stored.command, "true");
  EXPECT_FALSE(stored.active);
}

// A store that fails under the handler answers the route's own text; the store's error goes to
// the log only.
TEST_F(HandlerTest, StoreFaultsAnswerTheRouteText) {
  const std::string id = Create(R"({"name":"job","command":"true"})");
  std::vector<std::string> logged;
  base::SetLogSink([&](base::LogStream, std::string_view line) { logged.emplace_back(line); });
  // The job is created before this point, since nothing can be stored once the database is closed.
  ASSERT_OK(db().Close());
  struct Case {
    void (Handler::*method)(http::ResponseWriter&, http::Request&);
    std::string body;
    std::string message;
  } cases[] = {
      {&Handler::HandleList, "", "failed to list cron jobs"},
      {&Handler::HandleUpdate, R"({"name":"renamed"})", "failed to update cron job"},
      {&Handler::HandleDelete, "", "failed to delete cron job"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Cleared for each case so that the size check below counts the lines of one request.
    logged.clear();
    Reply rep = Call(c.method, id, c.body);
    EXPECT_EQ(rep.status, 500);
    EXPECT_EQ(rep.body.at("error"),
              (base::Json{{"code", "INTERNAL_ERROR"}, {"message", c.message}}));
    ASSERT_EQ(logged.size(), 1u);
    // Matches only up to "(request ", as what follows differs between requests.
    EXPECT_NE(logged[0].find("[http] " + c.message + " (request "), std::string::npos) << logged[0];
  }
  // The sink above refers to the local `logged`, so it is replaced before that vector is
  // destroyed.
  base::SetLogSink([](base::LogStream, std::string_view) {});
}

TEST_F(HandlerTest, GetDeleteAndRunNow) {
  EXPECT_EQ(Call(&Handler::HandleGet, "missing").message(), "cron job not found");
  EXPECT_EQ(Call(&Handler::HandleDelete, "missing").status, 500);
  EXPECT_EQ(Call(&Handler::HandleRunNow, "missing").status, 404);

  // The output looks like a secret assignment, so the runner redacts it. Both the run's reply and
  // the stored last_output must show the redacted form.
  const std::string id = Create(R"({"name":"talker","command":"printf 'DB_PASSWORD=x'"})");
  Reply run = Call(&Handler::HandleRunNow, id);
  ASSERT_EQ(run.status, 200) << run.body.dump();
  EXPECT_EQ(run.data().at("exit_code"), 0);
  EXPECT_EQ(run.data().at("output"), "[redacted]");
  EXPECT_TRUE(run.data().at("duration").is_string());

  Reply got = Call(&Handler::HandleGet, id);
  ASSERT_EQ(got.status, 200);
  std::vector<std::string> keys;
  for (const auto& [k, v] : got.data().items()) keys.push_back(k);
  // Compares order as well as presence: the list is not alphabetical, so it holds only if the JSON
  // type keeps insertion order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "command", "minute", "hour", "day", "month",
                                      "weekday", "active", "last_run_at", "last_exit",
                                      "last_output", "last_duration", "created_at", "next_run"}));
  EXPECT_EQ(got.data().at("last_output"), "[redacted]");
  EXPECT_TRUE(got.data().at("last_duration").is_string());
  EXPECT_EQ(got.data().at("last_run_at"), "2026-06-10T10:00:30Z");
  Reply list = Call(&Handler::HandleList);
  ASSERT_EQ(list.data().size(), 1u);
  EXPECT_EQ(list.data()[0].at("last_output"), "[redacted]");
  EXPECT_TRUE(list.data()[0].at("next_run").is_null());  // no tick yet
  EXPECT_TRUE(list.data()[0].at("last_duration").is_string());

  // A refused command can only be stored behind the endpoints' back; running it records nothing.
  ASSERT_OK(store::UpdateCronJob(db(), id, {{"command", "ls | wc"}}));
  // Moves the clock to 10:01:30, so a wrongly recorded run would change last_run_at; the check
  // below expects it still at 10:00:30.
  clock_.Advance(std::chrono::minutes(1));
  Reply refused = Call(&Handler::HandleRunNow, id);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.message(),
            "failed to execute cron job: invalid command: command contains disallowed character "
            "sequence: |");
  EXPECT_EQ(store::GetCronJob(db(), id)->last_run_at, clock_.Now() - std::chrono::minutes(1));

  EXPECT_EQ(Call(&Handler::HandleDelete, id).data().at("status"), "deleted");
  EXPECT_EQ(Call(&Handler::HandleGet, id).status, 404);
}

TEST_F(HandlerTest, NextRuns) {
  const std::string every = Create(R"({"name":"every","command":"true","minute":"*"})");
  struct Case {
    std::string query;
    size_t want;
  };
  // Counts from 1 to 100 are honoured; anything outside, or without a number, falls back to 10
  // instead of being clamped, so 101 gives 10 and not 100. Parsing skips a leading space (%20) and
  // stops at the first non-digit, so "5x" is 5.
  const Case cases[] = {{"", 10},          {"count=5", 5},     {"count=5x", 5},
                        {"count=0", 10},   {"count=101", 10},  {"count=-1", 10},
                        {"count=abc", 10}, {"count=100", 100}, {"count=%205", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply rep = Call(&Handler::HandleNextRuns, every, "", c.query);
    ASSERT_EQ(rep.status, 200);
    EXPECT_EQ(rep.data().at("next_runs").size(), c.want);
  }
  Reply rep = Call(&Handler::HandleNextRuns, every, "", "count=2");
  EXPECT_EQ(rep.data().at("next_runs"),
            base::Json::array({"2026-06-10T10:01:00Z", "2026-06-10T10:02:00Z"}));
  EXPECT_EQ(rep.data().at("job_id"), every);
  EXPECT_EQ(rep.data().at("expression"), "* * * * *");

  // February has no 31st, so the search must end with an empty list. The expression shows the
  // order minute, hour, day, month, weekday, with the default minute "0".
  const std::string never = Create(R"({"name":"never","command":"true","day":"31","month":"2"})");
  Reply none = Call(&Handler::HandleNextRuns, never);
  EXPECT_TRUE(none.data().at("next_runs").empty());
  EXPECT_EQ(none.data().at("expression"), "0 * 31 2 *");
  EXPECT_EQ(Call(&Handler::HandleNextRuns, "missing").status, 404);
}

}  // namespace
}  // namespace vt::cron
