#include "http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "testing/temp_dir.h"

namespace vt::http {
namespace {

// An HTTP server on 127.0.0.1 (or on a unix socket) that answers each request with what
// `reply` makes of its request line, one connection at a time, until it is destroyed. A `raw`
// server writes its answer to the connection itself.
class Upstream {
 public:
  using Raw = std::function<void(int fd, const std::string& line)>;

  explicit Upstream(std::function<std::string(const std::string&)> reply, std::string unix = "")
      : Upstream(
            [reply = std::move(reply)](int fd, const std::string& line) {
              const std::string out = reply(line);
              (void)!write(fd, out.data(), out.size());
            },
            std::move(unix)) {}
  Upstream(Raw raw, std::string unix) : raw_(std::move(raw)) {
    if (unix.empty()) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      socklen_t len = sizeof addr;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    } else {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      unix.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
      EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    EXPECT_EQ(listen(fd_, 16), 0);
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
      raw_(c, req.substr(0, req.find("\r\n")));
      close(c);
    }
  }

  Raw raw_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// The stream's body up to its end or a failure, read a few bytes at a time.
std::string ReadAll(ClientStream& stream) {
  std::string body;
  char buf[3];
  for (std::optional<size_t> n; (n = stream.Read(buf, sizeof buf)) && *n > 0;) body.append(buf, *n);
  return body;
}

// Reads from `fd` until the peer closes it.
void DrainUntilClosed(int fd) {
  char buf[256];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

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

// A reply whose body never ends is read only up to its cap: the call returns with the status and
// the kept part at once, rather than reading until its time limit.
TEST(ClientTest, AnEndlessBodyIsReadOnlyUpToItsCap) {
  std::atomic<size_t> sent{0};
  Upstream up(
      [&](int fd, const std::string& line) {
        const std::string head = line.starts_with("GET /bad")
                                     ? "HTTP/1.1 500 Internal Server Error\r\n\r\n"
                                     : "HTTP/1.1 200 OK\r\n\r\n";
        (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        const std::string chunk(64 << 10, 'x');
        while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) sent += chunk.size();
      },
      "");
  struct Case {
    const char* path;
    bool fail_over_cap;
    int status;
    ClientReply::Failure failure;
  } cases[] = {
      {"/bad", true, 500, ClientReply::Failure::kNone},
      {"/ok", false, 200, ClientReply::Failure::kNone},
      {"/ok", true, 0, ClientReply::Failure::kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.fail_over_cap ? " failing over the cap" : ""));
    sent = 0;
    const auto start = std::chrono::steady_clock::now();
    const ClientReply r = Fetch({.url = up.Url(c.path)}, {.timeout = std::chrono::seconds(20),
                                                          .use_proxy = false,
                                                          .max_body = 4 << 20,
                                                          .fail_over_cap = c.fail_over_cap,
                                                          .max_error_body = 1 << 20});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.failure, c.failure) << r.error;
    EXPECT_EQ(r.status, c.status);
    if (c.failure == ClientReply::Failure::kNone) {
      EXPECT_TRUE(r.truncated);
      EXPECT_EQ(r.body.size(), c.status == 500 ? size_t{1} << 20 : size_t{4} << 20);
    }
    // What the peer got rid of: the cap and what the socket buffers hold, not gigabytes.
    EXPECT_LT(sent.load(), size_t{64} << 20);
  }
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

TEST(ClientTest, UnixSocketCarriesCallsAndStreams) {
  testing::TempDir dir;
  const std::string path = dir.Join("peer.sock");
  Upstream up(
      [](const std::string& line) {
        // A HEAD reply announces a body it does not send.
        std::string r = Reply(200, "hello");
        if (line.starts_with("HEAD ")) r.resize(r.size() - 5);
        return r;
      },
      path);
  const ClientOptions o{.unix_socket = path};
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const ClientReply r = Fetch({.method = method, .url = "http://localhost/x"}, o);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, method == "GET" ? "hello" : "");
  }
  auto stream = ClientStream::Open({.url = "http://localhost/x"}, o);
  ASSERT_TRUE(stream->reply().ok()) << stream->reply().error;
  EXPECT_EQ(stream->reply().status_line, "200 Some Reason");
  EXPECT_EQ(ReadAll(*stream), "hello");
  EXPECT_EQ(up.requests(), 3);

  // Nothing listens on a socket path that does not exist.
  const ClientReply none = Fetch({.url = "http://localhost/x"}, {.unix_socket = dir.Join("none")});
  EXPECT_EQ(none.failure, ClientReply::Failure::kTransport);
  EXPECT_TRUE(none.unreachable);
}

// The stream's time limit binds its head only: a body that comes after it is read whole.
TEST(ClientStreamTest, TheLimitBindsTheHeadOnly) {
  constexpr auto kLimit = std::chrono::milliseconds(300);
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  Upstream up(
      [&](int fd, const std::string&) {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
        (void)!write(fd, head.data(), head.size());
        released.wait();
        (void)!write(fd, "late", 4);
      },
      "");
  const auto opened = std::chrono::steady_clock::now();
  auto stream =
      ClientStream::Open({.url = up.Url("/logs")}, {.timeout = kLimit, .use_proxy = false});
  ASSERT_TRUE(stream->reply().ok()) << stream->reply().error;
  // The body is held back until well past the head's limit.
  std::this_thread::sleep_until(opened + kLimit + std::chrono::milliseconds(100));
  go.set_value();
  EXPECT_EQ(ReadAll(*stream), "late");
  EXPECT_TRUE(stream->reply().ok()) << stream->reply().error;
  stream->Close();
  char buf[16];
  EXPECT_EQ(stream->Read(buf, sizeof buf), std::optional<size_t>(0));
}

TEST(ClientStreamTest, FailuresSayWhatEndedTheStream) {
  using Failure = ClientReply::Failure;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  struct Case {
    std::string name;
    bool head;  // the peer sends the head, then nothing; else it never answers
    std::chrono::milliseconds timeout, deadline;  // deadline: 0 none
    bool cancel;                                  // the caller goes away once the stream is open
    bool at_open;                                 // the failure ends Open, else the first read
    Failure failure;
    bool timed_out;
  };
  constexpr auto kShort = std::chrono::milliseconds(300);
  constexpr auto kLong = std::chrono::milliseconds(60000);
  constexpr auto kNone = std::chrono::milliseconds(0);
  const Case cases[] = {
      {"no head within the limit", false, kShort, kNone, false, true, Failure::kTransport, true},
      {"deadline before the head", false, kLong, kShort, false, true, Failure::kDeadline, false},
      {"deadline in the body", true, kLong, kShort, false, false, Failure::kDeadline, false},
      {"cancelled in the body", true, kLong, kNone, true, false, Failure::kCancelled, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upstream up(
        [&](int fd, const std::string&) {
          if (c.head) (void)!write(fd, head.data(), head.size());
          DrainUntilClosed(fd);
        },
        "");
    std::atomic<bool> gone{false};
    const auto began = std::chrono::steady_clock::now();
    ClientOptions o{.timeout = c.timeout, .cancelled = [&] { return gone.load(); }};
    o.use_proxy = false;
    if (c.deadline > kNone) o.deadline = began + c.deadline;
    auto stream = ClientStream::Open({.url = up.Url("/")}, o);
    char buf[16];
    ASSERT_EQ(stream->reply().ok(), !c.at_open) << stream->reply().error;
    gone = c.cancel;
    EXPECT_EQ(stream->Read(buf, sizeof buf), std::nullopt);
    EXPECT_EQ(stream->reply().failure, c.failure);
    EXPECT_EQ(stream->reply().timed_out, c.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    stream->Close();
  }
}

}  // namespace
}  // namespace vt::http
