/*
 * Tests version comparison and the checker against a real HTTP server on the loopback interface.
 * FakeManifestServer answers from its own thread, and the tests change its reply between checks.
 * Most tests call CheckOnce directly and read GetStatus; the schedule test drives the background
 * task with a fake clock and waits for the task to go to sleep before it looks at results. The
 * test of Stop uses the real clock, with a server that never answers.
 */
#include "update/checker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/strings.h"
#include "testing/fake_clock.h"

namespace vt::update {
namespace {

using namespace std::chrono_literals;

// A status as one JSON text to compare: members left out when empty.
base::Json StatusJSON(const Status& s) {
  // Starts as an object, and `current` and `available` are written even when empty or false.
  base::Json j = base::Json::object();
  j["current"] = s.current;
  if (!s.latest.empty()) j["latest"] = s.latest;
  if (!s.channel.empty()) j["channel"] = s.channel;
  j["available"] = s.available;
  if (!s.checked_at.empty()) j["checked_at"] = s.checked_at;
  if (!s.error.empty()) j["error"] = s.error;
  return j;
}

// A one-thread HTTP server on 127.0.0.1 that answers every request with the configured reply, or
// holds the connection open without answering while `hang` is set.
class FakeManifestServer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back; tests
  // running side by side cannot collide. The thread starts last, once the descriptors it polls
  // exist. The socket is listening by then, so an early client waits in the backlog.
  FakeManifestServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  // The byte in the pipe is never read, so the pipe stays readable and every later WaitReadable
  // returns false, whichever loop the thread is in. The join must come before the closes, or the
  // thread could poll descriptors that are already gone.
  ~FakeManifestServer() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/vantrell/version.json";
  }
  void Reply(int status, std::string body) {
    base::MutexLock lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void Hang() { hang_ = true; }
  int requests() {
    base::MutexLock lock(mu_);
    return requests_;
  }
  // Returns false if the count is not reached within 10 seconds, so a broken checker fails the
  // test and does not block it for good.
  bool WaitForRequests(int n) {
    base::MutexLock lock(mu_);
    return cv_.wait_for(lock.native(), 10s, [&]() VT_REQUIRES(mu_) { return requests_ >= n; });
  }

 private:
  // Waits for `fd` to become readable; false when the server is stopping.
  bool WaitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Waits without a time limit and tries again when poll fails, for example when a signal
    // interrupts it.
    while (::poll(fds, 2, -1) < 0) {
    }
    // Stopping wins even when `fd` is readable at the same moment.
    return (fds[1].revents & POLLIN) == 0;
  }

  // Serves one connection at a time and closes it after the reply, so each check needs a new
  // connection.
  void Serve() {
    while (WaitReadable(listen_fd_)) {
      const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the headers; one read may return only part of them.
      // No request body is expected.
      while (!base::Contains(request, "\r\n\r\n") && WaitReadable(conn)) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string reply;
      {
        base::MutexLock lock(mu_);
        // Counted before the reply is sent, so a client that has its answer is already included in
        // requests(). The reply is put together under the same lock, so its status and body belong
        // to the same Reply call.
        ++requests_;
        reply = "HTTP/1.1 " + std::to_string(status_) +
                " Status\r\nContent-Length: " + std::to_string(body_.size()) +
                "\r\nConnection: close\r\n\r\n" + body_;
      }
      cv_.notify_all();
      if (hang_) {
        // Passes the stop pipe as the descriptor to wait for, so only the destructor ends this
        // wait.
        WaitReadable(wake_[0]);  // Until the server stops.
      } else {
        (void)!::write(conn, reply.data(), reply.size());
      }
      ::close(conn);
    }
  }

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  // Atomic because Serve reads it after releasing `mu_`.
  std::atomic<bool> hang_{false};
  base::Mutex mu_;
  std::condition_variable cv_;
  int status_ VT_GUARDED_BY(mu_) = 200;
  std::string body_ VT_GUARDED_BY(mu_);
  int requests_ VT_GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

TEST(CompareVersionsTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers, so "2" is older than "10". "1.x.3" is read as {1}: it equals "1" but
  // is older than "1.0.1", whose third part is 1 against an implied 0.
  for (const Case& tc :
       {Case{"v1.2.10", "1.2.9", 1}, Case{"1.2", "1.2.0", 0}, Case{"1.3.0-beta", "1.3.0", 0},
        Case{"V2", "v1.9.9", 1}, Case{"1.0.0+build.5", "1.0.0", 0}, Case{"0.2.7", "0.2.8", -1},
        Case{"1.x.3", "1", 0}, Case{"1.x.3", "1.0.1", -1}, Case{"0.0.1", "dev", 1},
        Case{"dev", "", 0}, Case{" 1 . 2 ", "1.2", 0}, Case{"2", "10", -1}}) {
    SCOPED_TRACE(std::string(tc.a) + " vs " + tc.b);
    EXPECT_EQ(CompareVersions(tc.a, tc.b), tc.want);
  }
}

// The checker is never started, so no request goes to the address given here.
TEST(CheckerTest, ConstructionDefaults) {
  Checker c("  http://127.0.0.1:1/v.json \n", base::Duration::zero(), "");
  EXPECT_EQ(c.url(), "http://127.0.0.1:1/v.json");
  EXPECT_EQ(c.interval(), std::chrono::hours(1));
  EXPECT_EQ(c.GetStatus(), (Status{.current = "dev"}));
  EXPECT_EQ(base::WriteJSON(StatusJSON(c.GetStatus())).value(),
            R"({"current":"dev","available":false})");
}

// The clock moves on between the two checks, so the second timestamp shows that a disabled check
// still records a fresh status.
TEST(CheckerTest, DisabledRecordsErrorAtEveryCheck) {
  testing::FakeClock clock;
  Checker c("", std::chrono::seconds(5), "0.2.7", clock);
  c.CheckOnce();
  EXPECT_EQ(c.GetStatus(), (Status{.current = "0.2.7",
                                   .checked_at = base::FormatRFC3339(clock.Now()),
                                   .error = "update check disabled"}));
  clock.Advance(std::chrono::hours(1));
  c.CheckOnce();
  EXPECT_EQ(c.GetStatus().checked_at, base::FormatRFC3339(clock.Now()));
  EXPECT_EQ(base::WriteJSON(StatusJSON(c.GetStatus())).value(),
            R"({"current":"0.2.7","available":false,"checked_at":")" +
                base::FormatRFC3339(clock.Now()) + R"(","error":"update check disabled"})");
}

TEST(CheckerTest, ManifestResults) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    Status want;               // current and checked_at are filled in below.
    // Used where the message ends in the parser's or the type check's own words, which the test
    // leaves open.
    std::string error_prefix;  // When set, the error must start with it.
  };
  const Case cases[] = {
      {"newer",
       200,
       R"({"version":" v0.3.0 ","commit":"abc","channel":" stable ","date":"x","changelog":"y"})",
       {.latest = "v0.3.0", .channel = "stable", .available = true},
       ""},
      {"same", 200, R"({"version":"0.2.7"})", {.latest = "0.2.7"}, ""},
      {"older", 200, R"({"version":"0.1.0","extra":[1,2]})", {.latest = "0.1.0"}, ""},
      {"not found", 404, "nope", {.error = "repo responded 404"}, ""},
      {"server error", 500, R"({"version":"9.9.9"})", {.error = "repo responded 500"}, ""},
      {"not json", 200, "<html>", {}, "invalid version manifest: "},
      {"empty body", 200, "", {}, "invalid version manifest: "},
      {"not an object", 200, R"(["1.0"])", {}, "invalid version manifest: "},
      {"version not text", 200, R"({"version":1.2})", {}, "invalid version manifest: "},
  };
  FakeManifestServer server;
  testing::FakeClock clock;
  Checker checker(server.url(), std::chrono::hours(1), "0.2.7", clock);
  // All cases share one server and one checker, so the status carries over from one check to the
  // next.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A good result first, so each case also shows that a failed check hides it.
    server.Reply(200, R"({"version":"1.0.0","channel":"beta"})");
    checker.CheckOnce();
    ASSERT_EQ(checker.GetStatus().latest, "1.0.0");

    clock.Advance(std::chrono::minutes(1));
    server.Reply(tc.status, tc.body);
    checker.CheckOnce();
    Status got = checker.GetStatus();
    EXPECT_EQ(got.current, "0.2.7");
    EXPECT_EQ(got.checked_at, base::FormatRFC3339(clock.Now()));
    if (!tc.error_prefix.empty()) {
      EXPECT_TRUE(base::StartsWith(got.error, tc.error_prefix)) << got.error;
      // Cleared after the prefix has been checked, so the comparison below still covers the
      // remaining fields, which must be empty.
      got.error.clear();
    }
    Status want = tc.want;
    // These two were checked against fixed values above, so copying them from the result hides no
    // mismatch.
    want.current = got.current;
    want.checked_at = got.checked_at;
    EXPECT_EQ(got, want) << got.error;
  }
}

TEST(CheckerTest, TransportFailures) {
  testing::FakeClock clock;
  {
    // Nothing listens on the port of a server that has gone away.
    std::string url;
    { url = FakeManifestServer().url(); }
    // The temporary server was destroyed at the end of the statement that read its URL, so the
    // connection is refused.
    Checker c(url, std::chrono::hours(1), "0.2.7", clock);
    c.CheckOnce();
    EXPECT_TRUE(base::StartsWith(c.GetStatus().error, "Get \"" + url + "\": "))
        << c.GetStatus().error;
  }
  {
    // A URL with a scheme other than HTTP must end in an error and must not yield a version from a
    // local file.
    Checker c("file:///etc/hostname", std::chrono::hours(1), "0.2.7", clock);
    c.CheckOnce();
    EXPECT_NE(c.GetStatus().error, "");
    EXPECT_EQ(c.GetStatus().latest, "");
  }
  {
    FakeManifestServer server;
    server.Hang();
    // The request timeout is cut to 300 ms so that the hanging server costs little time. The
    // timeout surfaces as a transport error that names the URL, not as a cancelled check.
    Checker c(server.url(), std::chrono::hours(1), "0.2.7", clock, 300ms);
    c.CheckOnce();
    EXPECT_TRUE(base::StartsWith(c.GetStatus().error, "Get \"" + server.url() + "\": "))
        << c.GetStatus().error;
    EXPECT_TRUE(base::Contains(base::AsciiLower(c.GetStatus().error), "timed out"))
        << c.GetStatus().error;
  }
  {
    FakeManifestServer server;
    // Two MiB of text plus the quotes exceed the 1 MiB cap. The body is a valid JSON string, so
    // the error must come from its size and not from the parser.
    server.Reply(200, "\"" + std::string(2 << 20, 'x') + "\"");
    Checker c(server.url(), std::chrono::hours(1), "0.2.7", clock);
    c.CheckOnce();
    EXPECT_EQ(c.GetStatus().error, "version manifest too large");
  }
}

TEST(CheckerTest, TaskChecksAtOnceAndOnEveryInterval) {
  FakeManifestServer server;
  server.Reply(200, R"({"version":"0.3.0"})");
  testing::FakeClock clock;
  Checker c(server.url(), std::chrono::minutes(30), "0.2.7", clock);
  const auto started = clock.Monotonic();
  c.Start();
  c.Start();  // A second start does not add a task.
  // The task sleeps only after its check is done, so waiting for the first sleep makes the request
  // count and status below free of races.
  ASSERT_TRUE(clock.AwaitSleeps(1));
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(clock.LastSleepDeadline(), started + std::chrono::minutes(30));
  EXPECT_TRUE(c.GetStatus().available);

  server.Reply(200, R"({"version":"0.2.7"})");
  clock.Advance(std::chrono::minutes(29));
  // At 29 minutes the deadline of 30 has not been reached, so the count must not move; the next
  // minute brings the second check.
  EXPECT_EQ(server.requests(), 1);
  clock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(clock.AwaitSleeps(2));
  EXPECT_EQ(server.requests(), 2);
  EXPECT_FALSE(c.GetStatus().available);
  EXPECT_EQ(clock.LastSleepDeadline(), started + std::chrono::minutes(60));

  // Waking long after its tick (at 125 minutes), the task runs once and keeps to the grid of
  // ticks: the ones at 90 and 120 minutes are dropped, the next is at 150.
  clock.Advance(std::chrono::minutes(95));
  // The clock went from 30 to 125 minutes in one step, yet only one more check may follow.
  ASSERT_TRUE(clock.AwaitSleeps(3));
  EXPECT_EQ(server.requests(), 3);
  EXPECT_EQ(clock.LastSleepDeadline(), started + std::chrono::minutes(150));
  c.Stop();
}

TEST(CheckerTest, StopAbortsACheckInFlight) {
  FakeManifestServer server;
  server.Hang();
  Checker c(server.url(), std::chrono::hours(1), "0.2.7");
  c.Start();
  // Stop must not be called before the request has reached the server, or the test would pass
  // without aborting anything.
  ASSERT_TRUE(server.WaitForRequests(1));
  const auto start = std::chrono::steady_clock::now();
  c.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // Well inside the 10 s deadline.
  EXPECT_EQ(c.GetStatus().error, "update check cancelled");
}

TEST(CheckerTest, FromConfig) {
  // The checkers are built but not started, so only the mapping of the settings is tested.
  config::Config cfg;
  cfg.update_check_enabled = true;
  cfg.update_check_url = "http://127.0.0.1:1/v.json";
  cfg.update_check_interval_seconds = 120;
  auto on = CheckerFromConfig(cfg, "0.2.7");
  EXPECT_EQ(on->url(), cfg.update_check_url);
  EXPECT_EQ(on->interval(), std::chrono::seconds(120));
  EXPECT_EQ(on->GetStatus().current, "0.2.7");

  // The URL and interval are still set in `cfg`; switching checks off must override both.
  cfg.update_check_enabled = false;
  auto off = CheckerFromConfig(cfg, "");
  EXPECT_EQ(off->url(), "");
  EXPECT_EQ(off->interval(), std::chrono::hours(1));
  EXPECT_EQ(off->GetStatus().current, "dev");
}

}  // namespace
}  // namespace vt::update
