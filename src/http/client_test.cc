#include "http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace vt::http {
namespace {

// An HTTP server on 127.0.0.1 that answers each request with what `reply` makes of its request
// line, one connection at a time, until it is destroyed.
class Upstream {
 public:
  explicit Upstream(std::function<std::string(const std::string&)> reply)
      : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Upstream() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  int requests() const { return requests_; }

 private:
  void Serve() {
    while (true) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      const std::string out = reply_(req.substr(0, req.find("\r\n")));
      (void)!write(c, out.data(), out.size());
      close(c);
    }
  }

  std::function<std::string(const std::string&)> reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

std::string Reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " Some Reason\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

TEST(ClientTest, RedirectsAreFollowedOnTheHostOnly) {
  // Reached as "localhost", another host name than the request's 127.0.0.1.
  Upstream other([](const std::string&) { return Reply(200, "elsewhere"); });
  Upstream home([&](const std::string& line) {
    if (line.starts_with("GET /final")) return Reply(200, "home");
    if (line.starts_with("GET /away")) {
      return Reply(302, "", "Location: " + other.Url("/x", "localhost") + "\r\n");
    }
    if (line.starts_with("GET /port")) {
      return Reply(302, "", "Location: " + other.Url("/x") + "\r\n");
    }
    if (line.starts_with("GET /loop")) return Reply(301, "", "Location: /loop\r\n");
    return Reply(302, "", "Location: /final\r\n");
  });
  struct Case {
    std::string method, path;
    int redirects;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/start", 5, 200, "home"},  // same origin: followed
      {"GET", "/start", 0, 302, ""},      // not allowed: the redirect is the answer
      {"GET", "/away", 5, 302, ""},       // another host: never followed
      {"POST", "/start", 5, 302, ""},     // only a GET is followed
      {"GET", "/loop", 3, 301, ""},       // the limit ends a loop with the last redirect
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + std::to_string(c.redirects));
    const ClientReply r = Fetch({.method = c.method, .url = home.Url(c.path)},
                                {.max_redirects = c.redirects, .use_proxy = false});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.status_line, std::to_string(c.status) + " Some Reason");
  }
  EXPECT_EQ(other.requests(), 0);
  // Another port of the same host is the same host.
  const ClientReply port =
      Fetch({.url = home.Url("/port")}, {.max_redirects = 1, .use_proxy = false});
  ASSERT_TRUE(port.ok()) << port.error;
  EXPECT_EQ(port.body, "elsewhere");
  EXPECT_EQ(other.requests(), 1);
}

TEST(ClientTest, RepliesAreCapped) {
  Upstream up([](const std::string& line) {
    return Reply(line.starts_with("GET /bad") ? 500 : 200, std::string(5000, 'x'));
  });
  const ClientReply cut = Fetch({.url = up.Url("/ok")}, {.use_proxy = false, .max_body = 100});
  ASSERT_TRUE(cut.ok()) << cut.error;
  EXPECT_EQ(cut.body.size(), 100u);
  EXPECT_TRUE(cut.truncated);
  const ClientReply failed =
      Fetch({.url = up.Url("/ok")}, {.use_proxy = false, .max_body = 100, .fail_over_cap = true});
  EXPECT_EQ(failed.failure, ClientReply::Failure::kTooLarge);
  // An error reply is kept to its own cap and never fails the call.
  const ClientReply bad =
      Fetch({.url = up.Url("/bad")},
            {.use_proxy = false, .max_body = 100, .fail_over_cap = true, .max_error_body = 10});
  ASSERT_TRUE(bad.ok()) << bad.error;
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, std::string(10, 'x'));
}

TEST(ClientTest, FailuresSayWhatEndedTheCall) {
  std::string gone;
  {
    gone = Upstream([](const std::string&) { return Reply(200, ""); }).Url("/");
  }
  const ClientReply refused = Fetch({.url = gone}, {.use_proxy = false});
  EXPECT_EQ(refused.failure, ClientReply::Failure::kTransport);
  EXPECT_NE(refused.error, "");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(Fetch({.url = gone}, {.stop = stop.get_token()}).failure,
            ClientReply::Failure::kCancelled);
  EXPECT_EQ(Fetch({.url = gone}, {.deadline = std::chrono::steady_clock::now()}).failure,
            ClientReply::Failure::kDeadline);
  EXPECT_EQ(Fetch({.url = "file:///etc/hostname"}, {}).failure, ClientReply::Failure::kTransport);
}

TEST(ClientTest, RedirectStaysOnTheHost) {
  struct Case {
    std::string from, to;
    bool stays;
  };
  const Case cases[] = {
      {"http://Example.test/a", "http://example.test:8080/b", true},
      {"http://example.test/a", "https://example.test/a", true},
      {"https://example.test/a", "http://example.test/a", false},  // never down to plain HTTP
      {"http://example.test/a", "http://other.test/a", false},
      {"http://example.test/a", "http://example.test.other.test/a", false},
      {"http://example.test/a", "ftp://example.test/a", false},
      {"http://example.test/a", "not a url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " " + c.to);
    EXPECT_EQ(RedirectStays(c.from, c.to), c.stays);
  }
}

}  // namespace
}  // namespace vt::http
