/*
 * Tests the tail reader against real files in a temporary directory, and the path, family, filter
 * and reply functions on values built in memory; the HTTP handler is not run. In the fixture,
 * Write replaces the log and Events reduces what the reader returns to event names, so order,
 * window size and dropped lines all show up in one list.
 */
#include "server/audit_trail.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "config/config.h"
#include "testing/bytes_read.h"
#include "testing/temp_dir.h"

namespace vt::server {
namespace {

// The number appears in the event name, which is what the tests compare. Seconds wrap at 60 to
// keep `ts` valid; the reader goes by position in the file, not by time.
std::string Line(int i, std::string_view result = "ok", std::string_view protocol = "http",
                 std::string_view resource = "") {
  base::Json j = base::Json::object();
  j["ts"] = "2026-01-02T03:04:" + fmt::format("{:02d}", i % 60) + "Z";
  j["event"] = "ev" + std::to_string(i);
  j["client_ip"] = "127.0.0.1";
  if (!resource.empty()) j["resource"] = resource;
  j["result"] = result;
  j["protocol"] = protocol;
  return *base::WriteJSON(j);
}

class AuditFileTest : public ::testing::Test {
 protected:
  void Write(const std::string& content) {
    // Binary mode keeps `\r\n` and the byte counts as given, and the stream is flushed when it
    // goes out of scope, before the reader opens the file.
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f << content;
  }
  std::vector<std::string> Events(int64_t max) {
    std::vector<std::string> out;
    for (const auto& r : ReadAuditEvents(path_, max)) out.push_back(r.event.event);
    return out;
  }
  vt::testing::TempDir dir_;
  std::string path_ = dir_.Join("audit.log");
};

TEST_F(AuditFileTest, NewestFirstWithinTheWindow) {
  std::string content;
  for (int i = 0; i < 10; ++i) content += Line(i) + "\n";
  Write(content);
  EXPECT_EQ(Events(3), (std::vector<std::string>{"ev9", "ev8", "ev7"}));
  EXPECT_EQ(Events(0).size(), 10u);  // 0 means the default window of 100
}

TEST_F(AuditFileTest, MissingFileGivesNothing) {
  EXPECT_TRUE(ReadAuditEvents(dir_.Join("absent.log"), 10).empty());
}

TEST_F(AuditFileTest, UndecodableLinesKeepTheirPlace) {
  // The newest line is no record: with a window of 3 only two records come back, and the line
  // four back is not taken in its place.
  Write(Line(1) + "\n" + Line(2) + "\n" + Line(3) + "\n" + "not json\n");
  EXPECT_EQ(Events(3), (std::vector<std::string>{"ev3", "ev2"}));
}

TEST_F(AuditFileTest, SkipsBlankLinesNotesAndBadRecords) {
  const std::string bad_ts = R"({"ts":"yesterday","event":"bad_ts","result":"ok"})";
  const std::string bad_type = R"({"ts":"2026-01-02T03:04:05Z","event":7})";
  const std::string array = R"(["ts"])";
  Write(Line(1) + "\r\n\n\n" + "WARN: invalid audit result value \"x\", defaulting to 'error'\n" +
        "ERROR: failed to marshal audit event: x\n" + bad_ts + "\n" + bad_type + "\n" + array +
        "\n" + Line(2));  // the last line needs no line feed
  // Notes and blank lines take no place in the window; the three bad records do.
  EXPECT_EQ(Events(5), (std::vector<std::string>{"ev2", "ev1"}));
  // From the end the window holds ev2, the array, the bad type, the bad time and then ev1 as the
  // fifth, so a window of 4 no longer reaches ev1.
  EXPECT_EQ(Events(4), (std::vector<std::string>{"ev2"}));
}

TEST_F(AuditFileTest, LongLineIsSkippedAndReadingGoesOn) {
  // Ten bytes over the limit exceeds even the slack for a carriage return and also a whole read
  // block, so the line is dropped while its pieces are being collected.
  const std::string huge(kMaxAuditLineBytes + 10, 'x');
  Write(Line(1) + "\n" + huge + "\n" + Line(2) + "\n");
  EXPECT_EQ(Events(10), (std::vector<std::string>{"ev2", "ev1"}));
}

TEST_F(AuditFileTest, LineAtTheLimitIsKept) {
  base::Json j = base::Json::object();
  j["ts"] = "2026-01-02T03:04:05Z";
  j["event"] = "big";
  j["detail"] = "";
  std::string line = *base::WriteJSON(j);
  // The line is first written with an empty detail to learn its bare size, then filled up; each
  // `d` adds one byte because it needs no escaping.
  j["detail"] = std::string(kMaxAuditLineBytes - line.size(), 'd');
  line = *base::WriteJSON(j);
  ASSERT_EQ(line.size(), kMaxAuditLineBytes);
  // With the carriage return the raw line has 65537 bytes, the most the reader collects for one
  // line.
  Write(line + "\r\n" + Line(1) + "\n");
  EXPECT_EQ(Events(10), (std::vector<std::string>{"ev1", "big"}));
}

TEST_F(AuditFileTest, LinesAcrossBlockBoundaries) {
  // Lengths around the reader's 64 KiB blocks and the line limit, so lines start, end and get
  // dropped on every side of a block edge.
  const size_t lengths[] = {100,   65535, 1,     65536, 65537,  70000, 3,
                            30000, 40000, 65536, 200,   131072, 65534, 10};
  std::string content;
  std::vector<std::string> kept;  // Oldest first.
  int i = 0;
  for (size_t len : lengths) {
    base::Json j = base::Json::object();
    j["ts"] = "2026-01-02T03:04:05Z";
    j["event"] = "ev" + std::to_string(i++);
    j["detail"] = "";
    const size_t bare = base::WriteJSON(j)->size();
    // A line with an empty detail has 55 bytes, or 56 from ev10 on, so lengths such as 1, 3 and 10
    // give that bare line and not a shorter one; without the check the unsigned subtraction would
    // wrap.
    j["detail"] = std::string(len > bare ? len - bare : 0, 'd');
    const std::string line = *base::WriteJSON(j);
    content += line + "\n";
    if (line.size() <= kMaxAuditLineBytes) kept.push_back(j["event"].get<std::string>());
  }
  Write(content);
  for (int64_t max : {1, 2, 5, 100}) {
    SCOPED_TRACE(max);
    std::vector<std::string> want(kept.rbegin(), kept.rend());
    // Already newest first, the list is cut at its old end: for 5 this wants ev13, ev12, ev10, ev9
    // and ev8, as ev11 is too long.
    if (static_cast<int64_t>(want.size()) > max) want.resize(static_cast<size_t>(max));
    EXPECT_EQ(Events(max), want);
  }
}

TEST_F(AuditFileTest, TailCostDoesNotGrowWithTheLog) {
  {
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    const std::string padding(200, 'p');
    for (int i = 0; f.tellp() < 50 * 1024 * 1024; ++i) {
      f << "{\"ts\":\"2026-01-02T03:04:05Z\",\"event\":\"ev" << i << "\",\"detail\":\"" << padding
        << "\"}\n";
    }
  }
  const int64_t before = vt::testing::BytesRead();
  ASSERT_GE(before, 0);
  const auto recs = ReadAuditEvents(path_, 50);
  const int64_t read = vt::testing::BytesRead() - before;
  ASSERT_EQ(recs.size(), 50u);
  // Fifty lines of about 260 bytes come to some 13 KB and fit in one 64 KiB block; the bound
  // leaves room for four blocks, against a file of 50 MiB.
  EXPECT_LE(read, 256 * 1024) << "bytes read for a tail of 50";
}

TEST_F(AuditFileTest, DecodesEveryMemberAndKeepsTheZone) {
  Write(R"({"ts":"2026-01-02T05:04:05.5+02:00","event":"login","user_id":"u1","username":"ann",)"
        R"("client_ip":"10.0.0.1","resource":"user:u1","result":"ok","detail":"d",)"
        R"("protocol":"http","request_id":"r1","extra":[1]})"
        "\n");
  const auto recs = ReadAuditEvents(path_, 10);
  ASSERT_EQ(recs.size(), 1u);
  const auto& e = recs[0].event;
  // 05:04:05.5 at +02:00 is 03:04:05.5 UTC, and the offset is kept apart as 2 * 3600 = 7200
  // seconds so the text can be written back in its own zone.
  EXPECT_EQ(e.timestamp, base::Time::FromUnix(1767323045, 500000000));
  EXPECT_EQ(recs[0].utc_offset, 7200);
  EXPECT_EQ(e.user_id, "u1");
  EXPECT_EQ(e.username, "ann");
  EXPECT_EQ(e.client_ip, "10.0.0.1");
  EXPECT_EQ(e.request_id, "r1");
  EXPECT_EQ(*base::WriteJSON(AuditRecordToJSON(recs[0])),
            R"({"ts":"2026-01-02T05:04:05.5+02:00","event":"login","user_id":"u1",)"
            R"("username":"ann","client_ip":"10.0.0.1","resource":"user:u1","result":"ok",)"
            R"("detail":"d","protocol":"http","request_id":"r1"})");
}

TEST(AuditLogPathTest, FromLogDir) {
  config::Config cfg;
  EXPECT_EQ(AuditLogPath(nullptr), "/var/log/morvek/audit.log");
  EXPECT_EQ(AuditLogPath(&cfg), "/var/log/morvek/audit.log");
  cfg.log_dir = "/srv/logs";
  EXPECT_EQ(AuditLogPath(&cfg), "/srv/logs/audit.log");
}

TEST(AuditResourceFamilyTest, Families) {
  struct Case {
    std::string resource, family;
  };
  const Case cases[] = {
      {"database:12", "database"},   {"databases", "other"},
      {"/api/v1/projects", "api"},   {":x", "other"},
      {"/api/v1/a:b", "/api/v1/a"},  {"", "other"},
      {"  cron-job:7 ", "cron-job"}, {"panel:user:u1", "panel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    EXPECT_EQ(AuditResourceFamily(c.resource), c.family);
  }
}

module::AuditLine Rec(std::string event, std::string result, std::string protocol,
                      std::string resource = "", std::string username = "",
                      std::string user_id = "") {
  module::AuditLine r;
  r.event.event = std::move(event);
  r.event.result = std::move(result);
  r.event.protocol = std::move(protocol);
  r.event.resource = std::move(resource);
  r.event.username = std::move(username);
  r.event.user_id = std::move(user_id);
  r.event.client_ip = "127.0.0.1";
  return r;
}

TEST(MatchAuditFilterTest, Conditions) {
  // The username has a capital so that the lower-case needles show the record side being lowered
  // too. The request ID is left empty, so asking for `r` fails.
  const module::AuditLine rec = Rec("user_create", "ok", "http", "database:12", "Admin", "u-1");
  struct Case {
    std::string name;
    AuditFilter f;
    bool match;
  };
  // Each case sets at most one member, so a wrong answer points at one condition.
  const Case cases[] = {
      {"empty", {}, true},
      {"protocol exact", {.protocol = "http"}, true},
      {"protocol case", {.protocol = "HTTP"}, false},
      {"result", {.result = "error"}, false},
      {"actor name", {.actor = "admin"}, true},
      {"actor id", {.actor = "u-1"}, true},
      {"actor across", {.actor = "admin u-1"}, true},
      {"resource substring", {.resource = "base:1"}, true},
      {"family", {.resource_family = "database"}, true},
      {"family other", {.resource_family = "databases"}, false},
      {"request id", {.request_id = "r"}, false},
      {"q over client ip", {.q = "127.0.0"}, true},
      {"q over event", {.q = "user_cr"}, true},
      {"q misses", {.q = "zzz"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchAuditFilter(c.f, rec.event), c.match);
  }
}

TEST(ParseAuditFilterTest, TrimsAndLowers) {
  http::Request r;
  // In a query string `+` stands for a space, so the values arrive padded and the trimming is
  // exercised.
  r.raw_query = "actor=+ADMIN+&protocol=+HTTP&q=Login&resource_family=+db+";
  const AuditFilter f = ParseAuditFilter(r);
  EXPECT_EQ(f.actor, "admin");
  EXPECT_EQ(f.protocol, "HTTP");  // exact comparison later: upper case matches nothing
  EXPECT_EQ(f.q, "login");
  EXPECT_EQ(f.resource_family, "db");
}

TEST(BuildAuditTrailTest, SummaryCountsEveryMatchAndPagesCut) {
  // `odd` belongs to none of the three result counters, so count is 5 while ok, denied and error
  // add up to 4. Records c and d have no resource and share the family `other`, and the empty
  // protocol gets a source key of its own.
  std::vector<module::AuditLine> recs = {
      Rec("a", "ok", "http", "user:1"),     Rec("b", "error", "http", "/api/v1/x"),
      Rec("c", "denied", "smtp"),           Rec("d", "odd", ""),
      Rec("e", "ok", "imap", "cron-job:7"),
  };
  const base::Json doc = BuildAuditTrail(recs, {}, {.limit = 2, .offset = 1});
  EXPECT_EQ(*base::WriteJSON(doc["pagination"]),
            R"({"limit":2,"offset":1,"returned":2,"total":5})");
  EXPECT_EQ(*base::WriteJSON(doc["summary"]),
            R"({"count":5,"denied":1,"error":1,"ok":2,)"
            R"("resource_families":{"api":1,"cron-job":1,"other":2,"user":1},)"
            R"("sources":{"":1,"http":2,"imap":1,"smtp":1}})");
  ASSERT_EQ(doc["items"].size(), 2u);
  EXPECT_EQ(doc["items"][0]["event"], "b");
  EXPECT_EQ(doc["items"][1]["event"], "c");

  // An offset equal to the number of matches leaves nothing to return, while total still reports
  // all 5.
  const base::Json past = BuildAuditTrail(recs, {}, {.limit = 50, .offset = 5});
  EXPECT_TRUE(past["items"].is_array());
  EXPECT_TRUE(past["items"].empty());
  EXPECT_EQ(past["pagination"]["total"], 5);

  const base::Json filtered = BuildAuditTrail(recs, {.result = "ok"}, {.limit = 50});
  EXPECT_EQ(filtered["summary"]["count"], 2);
  EXPECT_EQ(filtered["summary"]["error"], 0);
}

}  // namespace
}  // namespace vt::server
