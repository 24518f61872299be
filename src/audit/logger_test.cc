/*
 * Checks the audit logger by writing records to a file in a temporary directory and comparing the
 * raw text or parsed JSON that comes back. The fixture pins the time zone and the clock, so
 * timestamps can be compared as exact strings. Several cases read the file while the logger is
 * still open, so they rely on a record having reached the file by the time Log returns. The last
 * test covers the local-time formatter on its own.
 */
#include "audit/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "testing/time_zone.h"

namespace vt::audit {
namespace {

class AuditLoggerTest : public ::testing::Test {
 protected:
  // Returns the log's lines without their line feeds. Splitting "a\nb\n" gives "a", "b" and an
  // empty last piece, which is checked and then dropped.
  std::vector<std::string> Lines() {
    auto text = base::ReadFile(path_);
    EXPECT_OK(text);
    std::vector<std::string> lines = base::Split(text.value_or(""), '\n');
    EXPECT_EQ(lines.back(), "");  // Every line ends with a line feed.
    lines.pop_back();
    return lines;
  }

  testing::ScopedTimeZone tz_{"UTC"};
  testing::TempDir dir_;
  std::string path_ = dir_.Join("audit.log");
  // This instant is 2025-12-14T16:12:01.5Z, the stamp expected on records that set no timestamp of
  // their own.
  testing::FakeClock clock_{base::Time::FromUnix(1765728721, 500'000'000)};
};

TEST_F(AuditLoggerTest, WritesMembersInOrderAndLeavesOutEmptyOptionals) {
  AuditLogger logger(path_, clock_);
  // The empty client_ip and protocol are still written, while the unset user_id, username,
  // resource, detail and request_id are left out.
  logger.Log({.event = "login", .client_ip = "", .result = "ok", .protocol = ""});
  AuditEvent full;
  // A timestamp set on the event takes the place of the clock's, and a whole second prints without
  // a fraction.
  full.timestamp = base::Time::FromUnix(1765728000);
  full.event = "project_create";
  full.user_id = "u1";
  full.username = "alice";
  full.client_ip = "127.0.0.1";
  full.resource = "/api/v1/projects";
  full.result = "error";
  full.detail = "a<b";
  full.protocol = "http";
  full.request_id = "r1";
  logger.Log(full);
  // LogSuccess writes the result "ok" and LogFailure writes "denied"; the empty detail and user_id
  // passed here must not appear in the output.
  logger.LogSuccess("logout", "u1", "alice", "10.0.0.1", "/api/v1/auth/logout", "", "http");
  logger.LogFailure("login", "", "bob", "10.0.0.2", "/api/v1/auth/login", "bad password", "http");
  ASSERT_OK(logger.Close());

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            R"({"ts":"2025-12-14T16:12:01.5Z","event":"login","client_ip":"","result":"ok",)"
            R"("protocol":""})");
  EXPECT_EQ(lines[1],
            R"({"ts":"2025-12-14T16:00:00Z","event":"project_create","user_id":"u1",)"
            R"("username":"alice","client_ip":"127.0.0.1","resource":"/api/v1/projects",)"
            R"("result":"error","detail":"a\u003cb","protocol":"http","request_id":"r1"})");
  EXPECT_EQ(lines[2],
            R"({"ts":"2025-12-14T16:12:01.5Z","event":"logout","user_id":"u1",)"
            R"("username":"alice","client_ip":"10.0.0.1","resource":"/api/v1/auth/logout",)"
            R"("result":"ok","protocol":"http"})");
  EXPECT_EQ(lines[3], R"({"ts":"2025-12-14T16:12:01.5Z","event":"login","username":"bob",)"
                      R"("client_ip":"10.0.0.2","resource":"/api/v1/auth/login","result":"denied",)"
                      R"("detail":"bad password","protocol":"http"})");
}

TEST_F(AuditLoggerTest, InvalidResultWarnsAndBecomesError) {
  AuditLogger logger(path_, clock_);
  // Matching is by exact case, so "OK" does not count as "ok". The warning goes into the audit
  // file itself, ahead of the record, which makes two lines.
  logger.Log({.event = "x", .result = "OK"});
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"(WARN: invalid audit result value "OK", defaulting to 'error')");
  auto record = base::ParseJSON(lines[1]);
  ASSERT_OK(record);
  EXPECT_EQ((*record)["result"], "error");
}

TEST_F(AuditLoggerTest, SanitisesControlCharactersIntoOneLine) {
  AuditLogger logger(path_, clock_);
  // Line breaks, tabs and quotes become backslash text before the JSON encoding, so they are still
  // escaped after parsing. The detail needs its explicit length of 5, since a plain literal would
  // end at the NUL; its ESC and NUL are removed, leaving "xyz".
  logger.Log({.event = "ev\r\nil",
              .username = "a\"b\tc",
              .client_ip = "1.2.3.4\n",  // Written unchanged; JSON escapes it.
              .resource = "r\\x",
              .result = "ok",
              .detail = std::string("x\x1by\0z", 5)});
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto record = base::ParseJSON(lines[0]);
  ASSERT_OK(record);
  EXPECT_EQ((*record)["event"], "ev\\r\\nil");
  EXPECT_EQ((*record)["username"], "a\\\"b\\tc");
  EXPECT_EQ((*record)["client_ip"], "1.2.3.4\n");
  EXPECT_EQ((*record)["resource"], "r\\x");
  EXPECT_EQ((*record)["detail"], "xyz");
}

TEST_F(AuditLoggerTest, AppendsToExistingFileAndCreatesWithMode0640) {
  // A fixed mask keeps the result independent of the environment: 0640 passes through 022
  // unchanged, whereas a file created with 0666 would come out as 0644.
  const mode_t old_mask = umask(022);
  {
    AuditLogger logger(path_, clock_);
    logger.Log({.event = "one", .result = "ok"});
  }
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  AuditLogger again(path_, clock_);
  again.Log({.event = "two", .result = "ok"});
  ASSERT_OK(again.Close());
  again.Log({.event = "after close", .result = "ok"});  // Dropped.
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"one\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"two\""), std::string::npos);
}

TEST_F(AuditLoggerTest, FallsBackToStandardErrorWithPrefix) {
  std::vector<std::string> process_log;
  base::SetLogSink([&](base::LogStream, std::string_view line) { process_log.emplace_back(line); });
  const std::string missing = dir_.Join("no-such-dir/audit.log");
  ::testing::internal::CaptureStderr();
  {
    AuditLogger logger(missing, clock_);
    logger.Log({.event = "login", .result = "ok", .protocol = "http"});
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The sink refers to a local vector, so it is removed before the assertions, which can leave the
  // test early.
  base::SetLogSink(nullptr);

  ASSERT_EQ(process_log.size(), 1u);
  EXPECT_NE(process_log[0].find("[audit] failed to open audit log " + missing + ": open " +
                                missing + ": No such file or directory (using stderr)"),
            std::string::npos)
      << process_log[0];
  EXPECT_EQ(err, "[audit] " + base::FormatLogStamp(clock_.Now()) +
                     R"( {"ts":"2025-12-14T16:12:01.5Z","event":"login","client_ip":"",)"
                     R"("result":"ok","protocol":"http"})"
                     "\n");
}

TEST_F(AuditLoggerTest, ConcurrentWritersNeverTearLines) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  AuditLogger logger(path_, clock_);
  {
    // Leaving the block destroys the jthreads, which joins them, so all 800 Log calls have
    // returned before the file is read.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&logger, t] {
        // Records longer than a pipe buffer would show interleaving if writes were split.
        const std::string detail(8192, static_cast<char>('a' + t));
        for (int i = 0; i < kPerThread; ++i) {
          logger.Log({.event = "w" + std::to_string(t), .result = "ok", .detail = detail});
        }
      });
    }
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> per_thread(kThreads);
  for (const auto& line : lines) {
    auto record = base::ParseJSON(line);
    ASSERT_OK(record) << line.substr(0, 80);
    const std::string event = (*record)["event"];
    // The event "w3" gives 3; one digit is enough because kThreads is below 10.
    const int t = event[1] - '0';
    ASSERT_EQ((*record)["detail"], std::string(8192, static_cast<char>('a' + t)));
    ++per_thread[t];
  }
  for (int n : per_thread) EXPECT_EQ(n, kPerThread);
}

TEST(FormatLocalRFC3339NanoTest, UsesLocalOffset) {
  const base::Time t = base::Time::FromUnix(1765728721, 500'000'000);
  // POSIX zone strings count hours west of Greenwich as positive, so "XST-1" is one hour ahead of
  // UTC and "YST+3:30" is three and a half behind: 16:12 becomes 17:12 and 12:42.
  struct Case {
    const char* tz;
    std::string want;
  } cases[] = {
      {"UTC", "2025-12-14T16:12:01.5Z"},
      {"XST-1", "2025-12-14T17:12:01.5+01:00"},
      {"YST+3:30", "2025-12-14T12:42:01.5-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    testing::ScopedTimeZone tz(c.tz);
    EXPECT_EQ(FormatLocalRFC3339Nano(t), c.want);
    auto back = base::ParseRFC3339(c.want);
    ASSERT_OK(back);
    EXPECT_EQ(*back, t);
  }
}

}  // namespace
}  // namespace vt::audit
