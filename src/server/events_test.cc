/*
 * Checks the pieces of the event feed without a server: type mappings, the JSON form, the
 * fallbacks for audit records, the filter, the certificate's severity, and how the feed is sorted,
 * paged and counted. The tests build their events, records and postures by hand and pass times in,
 * so no result depends on the machine's clock or on files. Several tests change one value step by
 * step, so a later check depends on the fields left set by the earlier ones.
 */
#include "server/events.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace vt::server {
namespace {

base::Time At(int64_t unix) { return base::Time::FromUnix(unix); }

// The title repeats the id, and body and actor stay empty; a test that searches text has to set
// its own.
module::Event Ev(std::string id, std::string source, std::string type, base::Time t) {
  module::Event e;
  e.id = std::move(id);
  e.title = e.id;
  e.source = std::move(source);
  e.type = std::move(type);
  e.timestamp = t;
  return e;
}

// Matching is case-sensitive: "running" is a success but "Running" falls through to warning, as do
// unknown and empty statuses. An unknown audit result gives default instead.
TEST(EventTypesTest, Mappings) {
  struct Case {
    std::string status, type;
  };
  for (const Case& c : std::vector<Case>{{"error", "danger"},
                                         {"failed", "danger"},
                                         {"healthy", "success"},
                                         {"running", "success"},
                                         {"deployed", "success"},
                                         {"Running", "warning"},
                                         {"rolled_back", "warning"},
                                         {"", "warning"}}) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(module::StatusEventType(c.status), c.type);
  }
  EXPECT_EQ(module::AuditResultType("ok"), "success");
  EXPECT_EQ(module::AuditResultType("error"), "danger");
  EXPECT_EQ(module::AuditResultType("denied"), "warning");
  EXPECT_EQ(module::AuditResultType("other"), "default");
  EXPECT_EQ(module::FirstNonEmpty({"", "", "c"}), "c");
  EXPECT_EQ(module::FirstNonEmpty({"", ""}), "");
}

// Comparing the whole text pins the order of the members as well. An empty title and body are
// still written, while an empty actor is left out.
TEST(EventToJSONTest, OptionalMembersAndTimes) {
  module::Event e;
  e.id = "posture:tls";
  e.source = "posture";
  e.type = "warning";
  EXPECT_EQ(*base::WriteJSON(module::EventToJSON(e)),
            R"({"id":"posture:tls","title":"","body":"","source":"posture","type":"warning",)"
            R"("timestamp":"0001-01-01T00:00:00Z"})");
  e.actor = "ann";
  // This instant is 03:04:05.5 UTC on 2026-01-02. With an offset of -3600 seconds it is written as
  // 02:04:05.5-01:00, the same moment in the record's own zone.
  e.timestamp = base::Time::FromUnix(1767323045, 500000000);
  e.utc_offset = -3600;
  EXPECT_EQ(*base::WriteJSON(module::EventToJSON(e)),
            R"({"id":"posture:tls","title":"","body":"","source":"posture","type":"warning",)"
            R"("actor":"ann","timestamp":"2026-01-02T02:04:05.5-01:00"})");
}

// Changes one record in steps to show the precedence: body from detail, then resource, then the
// fixed sentence; actor from username, then user_id. The id uses the time in UTC and the event
// name.
TEST(AuditFeedEventTest, FallbacksAndId) {
  module::AuditLine rec;
  rec.event.timestamp = base::Time::FromUnix(1767323045, 500000000);
  rec.event.event = "login";
  rec.event.user_id = "u1";
  rec.event.result = "denied";
  module::Event e = AuditFeedEvent(rec);
  EXPECT_EQ(e.id, "audit:2026-01-02T03:04:05.5Z:login");
  EXPECT_EQ(e.title, "login");
  EXPECT_EQ(e.body, "Operator activity recorded in audit log.");
  EXPECT_EQ(e.actor, "u1");
  EXPECT_EQ(e.type, "warning");
  EXPECT_EQ(e.result, "denied");

  rec.event.event.clear();
  rec.event.resource = "user:u1";
  // The user_id is still set, so this shows that the username wins over it.
  rec.event.username = "ann";
  e = AuditFeedEvent(rec);
  EXPECT_EQ(e.title, "Audit event");
  EXPECT_EQ(e.body, "user:u1");
  EXPECT_EQ(e.actor, "ann");
  // The resource from the step above is still set, so this proves that detail outranks it.
  rec.event.detail = "user created";
  EXPECT_EQ(AuditFeedEvent(rec).body, "user created");

  // Both names must be empty before the actor disappears from the JSON.
  rec.event.username.clear();
  rec.event.user_id.clear();
  EXPECT_FALSE(module::EventToJSON(AuditFeedEvent(rec)).contains("actor"));
}

TEST(MatchEventFilterTest, ExactSourceAndTypeLowerCaseQuery) {
  module::Event e = Ev("audit:x", "audit", "success", At(1));
  // Replaces the title that Ev copied from the id. Otherwise the case that searches for "audit:x"
  // would match through the title.
  e.title = "login";
  e.body = "Operator activity";
  e.actor = "Ann";
  struct Case {
    std::string name;
    EventQuery q;
    bool match;
  };
  const Case cases[] = {
      {"none", {}, true},
      {"source", {.source = "audit"}, true},
      {"source case", {.source = "Audit"}, false},
      {"type", {.type = "danger"}, false},
      {"q actor", {.q = "ann"}, true},
      {"q source", {.q = "audit"}, true},
      {"q id only", {.q = "audit:x"}, false},  // the id is not searched
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchEventFilter(c.q, e), c.match);
  }
  http::Request r;
  // A plus sign decodes to a space, so this checks trimming along with lower-casing. The limit of
  // 1000 is cut to 200.
  r.raw_query = "q=+AUDIT+&source=+audit&limit=1000";
  const EventQuery parsed = ParseEventQuery(r);
  EXPECT_EQ(parsed.q, "audit");
  EXPECT_EQ(parsed.source, "audit");
  EXPECT_EQ(parsed.page.limit, 200);
}

// A mesh certificate valid for weeks is news; one near its end a warning, one past it danger.
TEST(PanelEventsTest, CertificateTypeFollowsItsExpiry) {
  const base::Time now = At(1'800'000'000);
  constexpr int64_t kDay = 86400;
  struct Case {
    int64_t left;
    const char* type;
  } cases[] = {
      {90 * kDay, "info"}, {14 * kDay + 1, "info"}, {14 * kDay, "warning"}, {-1, "danger"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    PanelPosture posture;
    // These two flags switch off both posture events, so the certificate's event is the only one
    // and can be checked at index 0.
    posture.mesh_only_effective = true;
    posture.tls_enabled = true;
    posture.certificates.present = true;
    posture.certificates.not_after = At(1'800'000'000 + c.left);
    const auto events = PanelEvents(posture, now);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, "certificate:mesh");
    EXPECT_EQ(events[0].type, c.type);
  }
}

// The input is deliberately out of order. Sorted, it reads certificate, audit (300), stack (250),
// backup (200), cron (100), then the two undated posture events.
TEST(BuildEventFeedTest, SortsFiltersPagesAndCounts) {
  std::vector<module::Event> events = {
      Ev("posture:mesh-scope", "posture", "danger", base::Time()),
      Ev("cron:1", "cron", "info", At(100)),
      Ev("certificate:mesh", "certificate", "warning", At(4000000000)),  // in the future
      Ev("audit:1", "audit", "success", At(300)),
      Ev("backup:1", "backup", "success", At(200)),
      Ev("posture:tls", "posture", "warning", base::Time()),
      Ev("stack:web", "stack", "success", At(250)),
  };
  EventQuery q;
  q.page = {.limit = 3, .offset = 0};
  base::Json doc = BuildEventFeed(events, q);
  ASSERT_EQ(doc["items"].size(), 3u);
  EXPECT_EQ(doc["items"][0]["id"], "certificate:mesh");
  EXPECT_EQ(doc["items"][1]["id"], "audit:1");
  EXPECT_EQ(doc["items"][2]["id"], "stack:web");
  EXPECT_EQ(*base::WriteJSON(doc["summary"]),
            R"({"audit":1,"backups":1,"certificate":1,"count":7,"cron_runs":1,)"
            R"("deployments":1,"posture_issues":2})");
  EXPECT_EQ(*base::WriteJSON(doc["pagination"]),
            R"({"limit":3,"offset":0,"returned":3,"total":7})");

  // Offset 5 skips exactly the five dated events.
  q.page = {.limit = 50, .offset = 5};
  doc = BuildEventFeed(events, q);
  ASSERT_EQ(doc["items"].size(), 2u);  // the two posture events, with the zero time, come last
  EXPECT_EQ(doc["items"][0]["source"], "posture");
  EXPECT_EQ(doc["items"][1]["source"], "posture");

  // Two events match but the page holds one, so the summary must say 2 while returned is 1.
  q.page = {.limit = 1, .offset = 0};
  q.source = "posture";
  doc = BuildEventFeed(events, q);
  EXPECT_EQ(doc["summary"]["count"], 2);
  EXPECT_EQ(doc["summary"]["posture_issues"], 2);
  EXPECT_EQ(doc["summary"]["audit"], 0);
  EXPECT_EQ(doc["pagination"]["returned"], 1);

  // An offset equal to the total is past the last event: the page is empty, but the total still
  // says 7. The source filter is cleared because the query is reused from the step above.
  q.page = {.limit = 50, .offset = 7};
  q.source.clear();
  doc = BuildEventFeed(events, q);
  // A JSON null also counts as empty, so the array check is what proves that the reply holds [].
  EXPECT_TRUE(doc["items"].is_array());
  EXPECT_TRUE(doc["items"].empty());
  EXPECT_EQ(doc["pagination"]["total"], 7);
  EXPECT_EQ(doc["pagination"]["returned"], 0);
}

}  // namespace
}  // namespace vt::server
