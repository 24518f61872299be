/*
 * Runs a real Server on a loopback port and checks what goes over the wire, with a raw blocking
 * client for exact bytes and curl for ranges, connection reuse and TLS. The fixture registers
 * common routes first; a test may add routes and set options, then calls Start, which runs Serve
 * on a second thread. Promises in the fixture let a test wait for a handler or hold it. TearDown
 * closes the server and collects the result of Serve, unless the test has done so itself and reset
 * server_.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "http/request_body.h"
#include "http/router.h"
#include "http/send.h"
#include "http/serve_content.h"
#include "net/test_certs.h"
#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::http {
namespace {

using namespace std::chrono_literals;

// One parsed reply; the body is stored with any chunked framing already removed.
struct Response {
  std::string proto;
  int code = 0;
  Headers headers;
  std::string body;
};

// A raw HTTP/1.1 client over one blocking socket.
class Client {
 public:
  // A failed connect leaves fd_ at -1, so ok() tells whether anything was listening. The shutdown
  // test relies on this to see that the listener is gone.
  explicit Client(int port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    // Bounds each recv to five seconds, so a server that stays silent makes a test fail instead of
    // hang. Server time-outs under test must therefore be shorter than this.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { Close(); }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Setting fd_ to -1 lets a test close early and the destructor run afterwards without closing a
  // descriptor number that may have been reused in between.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into a failed send; without it SIGPIPE would
  // end the whole test process. A partial send counts as failure too.
  bool Send(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // One response; `head` for replies to HEAD (no body whatever the headers say).
  std::optional<Response> Read(bool head = false) {
    size_t end;
    // Bytes are gathered until the blank line that ends the head. Whatever arrives behind it stays
    // in buf_ for the body or for the next Read, which is how pipelined replies are kept apart.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Response r;
    // The view points into buf_, so the status line and headers have to be parsed before the erase
    // below, and before another Fill could move the buffer.
    std::string_view block(buf_.data(), end);
    size_t line_end = block.find("\r\n");
    std::string_view status = block.substr(0, line_end);
    // The status line has fixed positions: in "HTTP/1.1 200 OK" the version takes the first 8
    // characters and the code the 3 from offset 9.
    r.proto = std::string(status.substr(0, 8));
    r.code = std::stoi(std::string(status.substr(9, 3)));
    // Each turn drops the line just handled together with its CRLF. The last header has no CRLF
    // inside the block, so the search yields npos, the line takes all that is left, and the loop
    // ends after it.
    while (line_end != std::string_view::npos) {
      block.remove_prefix(line_end + 2);
      line_end = block.find("\r\n");
      std::string_view line = block.substr(0, line_end);
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        r.headers.Add(line.substr(0, colon), TrimLeft(line.substr(colon + 1)));
      }
    }
    buf_.erase(0, end + 4);
    // These replies end with their head. An interim 100 is returned as a reply of its own, so the
    // caller calls Read again for the final one.
    if (head || r.code < 200 || r.code == 204 || r.code == 304) return r;
    if (r.headers.Get("Transfer-Encoding") == "chunked") {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return std::nullopt;
        }
        const size_t n = std::stoul(buf_.substr(0, eol), nullptr, 16);
        // Waits for the size line, its CRLF, the data and the CRLF after the data. For
        // "5\r\nhello\r\n" eol is 1 and the whole chunk takes 1 + 2 + 5 + 2 = 10 bytes, which the
        // erase then removes.
        while (buf_.size() < eol + 2 + n + 2) {
          if (!Fill()) return std::nullopt;
        }
        r.body += buf_.substr(eol + 2, n);
        buf_.erase(0, eol + 2 + n + 2);
        // The zero chunk is erased with its final CRLF before returning, so buf_ starts at the
        // next reply.
        if (n == 0) return r;
      }
    }
    if (r.headers.Has("Content-Length")) {
      const size_t n = std::stoul(r.headers.Get("Content-Length"));
      while (buf_.size() < n) {
        if (!Fill()) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      // Removes exactly the announced bytes, so a reply already received behind this one survives.
      buf_.erase(0, n);
      return r;
    }
    // With neither a length nor chunks, the body runs until the connection ends, as for a stream
    // sent to an HTTP/1.0 client.
    while (Fill()) {
    }
    r.body = std::move(buf_);
    // A moved-from string has an unspecified value. ClosedByServer looks at buf_.empty(), so it is
    // emptied explicitly.
    buf_.clear();
    return r;
  }
  // Whether the server closed the connection (with nothing more to read).
  bool ClosedByServer() { return buf_.empty() && !Fill(); }

 private:
  static std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
  }
  // Appends what one recv delivers. False covers the end of the stream, an error and the receive
  // time-out alike, so a test that must tell a prompt close from a time-out also measures the
  // time.
  bool Fill() {
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

// Returns what the command writes to its standard output; standard error is not captured unless
// the command redirects it. A command that could not be started gives an empty string, which then
// fails the caller's comparison.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

const std::string kFile = "0123456789abcdefghij";

class ServerTest : public ::testing::Test {
 protected:
  // Runs before the test body, so a test can still add its own routes to router_ before it calls
  // Start.
  void SetUp() override {
    router_.Handle("GET /hello", [](ResponseWriter& w, Request&) {
      w.header().Set("Content-Type", "text/plain");
      (void)w.Write("hello\n");
    });
    // Answers with the size and at most the first 32 bytes, such as "5:hello", so that a body of
    // ten mebibytes does not come back whole. A body that failed to arrive is answered from its
    // status instead.
    router_.Handle("POST /echo", [](ResponseWriter& w, Request& r) {
      if (!r.body_status.has_value()) {
        SendBodyFailure(w, r.body_status.error(), r.body_status.error().message());
        return;
      }
      (void)w.Write(std::to_string(r.body.size()) + ":" + r.body.substr(0, 32));
    });
    // Writes the fields in a fixed order with the number of client certificates last, so tests can
    // match a run of neighbouring fields, such as " tls 0".
    router_.Handle("GET /info", [](ResponseWriter& w, Request& r) {
      (void)w.Write(r.remote_addr + " " + r.host + " " + r.proto + " " + r.path + " " +
                    r.raw_query + " " + (r.tls ? "tls" : "plain") + " " +
                    std::to_string(r.peer_certificates.size()));
    });
    // Flushing before the handler ends sends the head while the length is still unknown, which
    // forces chunked framing, or a closing connection in HTTP/1.0.
    router_.Handle("GET /stream", [](ResponseWriter& w, Request&) {
      (void)w.Write("a");
      (void)w.Flush();
      (void)w.Write("b");
    });
    // Writes 100 * 1000 = 100000 bytes in pieces and sets no Content-Type, so both the joining of
    // writes and the sniffed type can be checked.
    router_.Handle("GET /big", [](ResponseWriter& w, Request&) {
      for (int i = 0; i < 100; ++i) (void)w.Write(std::string(1000, 'x'));
    });
    // Sends events until the writer reports the client gone, then fulfils sse_done_. A promise can
    // be fulfilled once only, so a test may make a single request to this route.
    router_.Handle("GET /sse", [this](ResponseWriter& w, Request&) {
      w.header().Set("Content-Type", "text/event-stream");
      while (!w.ClientGone()) {
        WriteSSE(w, "tick", "now");
        std::this_thread::sleep_for(5ms);
      }
      sse_done_.set_value();
    });
    // Signals that the handler is running and then blocks until the test fulfils release_promise_.
    // Like the event route it sets a promise, so it serves one request per test.
    router_.Handle("GET /slow", [this](ResponseWriter& w, Request&) {
      entered_.set_value();
      release_.wait();
      (void)w.Write("slow done");
    });
    router_.Handle("GET /file", [](ResponseWriter& w, Request& r) {
      ServeContent(w, r, "text/plain; charset=utf-8", kFile, base::Time());
    });
  }
  // Port 0 lets the system pick a free port, so runs side by side do not collide. Routes and
  // options must be complete before the call. Serve blocks until the server is closed, hence the
  // separate thread.
  void Start(ServerOptions options = {}) {
    auto l = net::Listener::Listen("127.0.0.1:0");
    ASSERT_OK(l);
    listener_ = std::move(*l);
    port_ = listener_->port();
    server_ = std::make_unique<Server>(std::move(options));
    serving_ = std::async(std::launch::async,
                          [&] { return server_->Serve(*listener_, router_.AsHandler()); });
  }
  // Close makes Serve return, and get() then waits for its thread. A future yields its result
  // once, so a test that has already called serving_.get() must also reset server_ to make this
  // return early.
  void TearDown() override {
    if (!server_) return;
    server_->Close();
    EXPECT_OK(serving_.get());
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  Router router_;
  std::unique_ptr<net::Listener> listener_;
  std::unique_ptr<Server> server_;
  // Declared after the router, listener and server that its thread uses, so it is destroyed before
  // them. The destructor of a future from std::async waits for the task, so Serve must have been
  // told to stop by then.
  std::future<base::Status> serving_;
  int port_ = 0;
  std::promise<void> sse_done_;
  std::promise<void> entered_;
  std::promise<void> release_promise_;
  // Its initializer takes the future of release_promise_, so it has to stay declared below it.
  // Being shared, it can be waited on more than once, which a plain future's get() would not
  // allow.
  std::shared_future<void> release_ = release_promise_.get_future().share();
};

constexpr std::string_view kGetHello = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";

// Both requests leave in one send, so the second can already be waiting at the server while the
// first is answered. The two replies must still come out whole and separate.
TEST_F(ServerTest, KeepAlivePipeliningAndClose) {
  Start();
  Client c(port_);
  ASSERT_TRUE(c.Send(std::string(kGetHello) + std::string(kGetHello)));
  for (int i = 0; i < 2; ++i) {
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->proto, "HTTP/1.1");
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(r->body, "hello\n");
    EXPECT_EQ(r->headers.Get("Content-Length"), "6");
    EXPECT_EQ(r->headers.Get("Content-Type"), "text/plain");
    EXPECT_TRUE(r->headers.Has("Date"));
    // Persistence is the default in HTTP/1.1, so a reply that keeps the connection does not
    // mention it; closing is what has to be announced.
    EXPECT_FALSE(r->headers.Has("Connection"));
  }
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  EXPECT_TRUE(c.ClosedByServer());
}

// HTTP/1.0 reverses the defaults: the connection closes unless the client asks to keep it, and the
// reply must confirm that it is kept. The requests also carry no Host header, which this version
// does not demand.
TEST_F(ServerTest, HTTP10) {
  Start();
  Client once(port_);
  ASSERT_TRUE(once.Send("GET /hello HTTP/1.0\r\n\r\n"));
  auto r = once.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->proto, "HTTP/1.0");
  EXPECT_EQ(r->body, "hello\n");
  EXPECT_TRUE(once.ClosedByServer());

  Client kept(port_);
  ASSERT_TRUE(kept.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  r = kept.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->headers.Get("Connection"), "keep-alive");
  // Asking for keep-alive cannot be granted here, since closing the connection is the one way left
  // to mark the end of the body.
  ASSERT_TRUE(kept.Send("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  r = kept.Read();  // no chunked framing in 1.0: the end of the stream ends the body
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "ab");
  EXPECT_EQ(r->headers.Get("Connection"), "close");
}

TEST_F(ServerTest, RequestBodies) {
  ServerOptions options;
  // With a cap of 16, the chunk sizes, which are hexadecimal, fall on either side of it: 10 is 16
  // and just fits, 11 is 17 and does not. In the row with two chunks, a takes 10 bytes and leaves
  // 6, so a chunk of 7 is refused. The largest 64-bit size would wrap round if anything were added
  // to it, so it checks the comparison against overflow.
  options.max_body_bytes = 16;
  Start(options);
  struct Case {
    std::string name;
    std::string request;
    std::string body;  // sent after a 100 Continue, or with the request
    // Whether to wait for the interim reply before sending the body. It is false for the oversized
    // request that expects one, because there the refusal must come in its place.
    bool expect_continue;
    int code;
    std::string reply;
    // True where part of the body was refused or never came: the server can no longer tell where a
    // next request would begin, so the connection has to end.
    bool closes;
  } cases[] = {
      {"fixed length", "Content-Length: 5\r\n", "hello", false, 200, "5:hello", false},
      {"exactly the cap", "Content-Length: 16\r\n", std::string(16, 'z'), false, 200,
       "16:" + std::string(16, 'z'), false},
      {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", false,
       200, "11:hello world", false},
      {"100-continue", "Expect: 100-continue\r\nContent-Length: 5\r\n", "hello", true, 200,
       "5:hello", false},
      {"one byte over the cap", "Content-Length: 17\r\n", std::string(17, 'z'), false, 413,
       "request body too large", true},
      {"chunked over the cap", "Transfer-Encoding: chunked\r\n",
       "10\r\n" + std::string(16, 'z') + "\r\n1\r\nz\r\n0\r\n\r\n", false, 413,
       "request body too large", true},
      // A body known to be too large is refused before the client sends it.
      {"over the cap, expecting", "Expect: 100-continue\r\nContent-Length: 1000\r\n", "", false,
       413, "request body too large", true},
      // A chunk that cannot fit is refused from its size line, without waiting for its data.
      {"chunk larger than the cap", "Transfer-Encoding: chunked\r\n", "11\r\n", false, 413,
       "request body too large", true},
      {"chunk of 2^64-1 bytes", "Transfer-Encoding: chunked\r\n", "ffffffffffffffff\r\n", false,
       413, "request body too large", true},
      {"chunk over what is left", "Transfer-Encoding: chunked\r\n", "a\r\n0123456789\r\n7\r\n",
       false, 413, "request body too large", true},
      {"cut short", "Content-Length: 10\r\n", "abc", false, 400,
       "unexpected EOF reading the request body", true},
      {"cut short, chunked", "Transfer-Encoding: chunked\r\n", "a\r\nabc", false, 400,
       "unexpected EOF reading the request body", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    // The head goes out by itself, so that the body can be held back until the interim reply has
    // been read.
    ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\n" + c.request + "\r\n"));
    if (c.expect_continue) {
      auto interim = client.Read();
      ASSERT_TRUE(interim.has_value());
      EXPECT_EQ(interim->code, 100);
    }
    if (!c.body.empty()) {
      ASSERT_TRUE(client.Send(c.body));
    }
    if (c.name.rfind("cut short", 0) == 0) {
      // The client half-closes: the server sees the end of the stream inside the body.
      ::shutdown(client.fd(), SHUT_WR);
    }
    auto r = client.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, c.code);
    // Searches instead of comparing, because the echoed text or the message may stand inside a
    // longer body.
    EXPECT_NE(r->body.find(c.reply), std::string::npos) << r->body;
    EXPECT_EQ(r->headers.Get("Connection") == "close", c.closes);
    if (c.closes) {
      EXPECT_TRUE(client.ClosedByServer());
    } else {
      // A second request on the same connection shows that the body was consumed to its last byte;
      // anything left over would be read as the start of this request line.
      ASSERT_TRUE(client.Send(std::string(kGetHello)));
      EXPECT_TRUE(client.Read().has_value()) << "the connection should stay usable";
    }
  }
}

// A client that stops sending inside its body: the read deadline ends the wait, and the body's
// status says so, so the handler can answer a timeout rather than a refusal of the body.
TEST_F(ServerTest, BodyThatStopsIsATimeout) {
  ServerOptions options;
  // Shorter than the client's own five-second limit, so the server's answer arrives before the
  // client gives up.
  options.read_timeout = 1s;
  Start(options);
  struct Case {
    std::string name;
    std::string request;
  } cases[] = {
      {"fixed length", "Content-Length: 10\r\n\r\nabc"},
      {"chunked", "Transfer-Encoding: chunked\r\n\r\na\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    // Three of ten bytes are sent and the socket stays open in both directions. The server meets
    // silence and not an end of stream, which is why 408 is expected here and 400 for the bodies
    // cut short.
    ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\n" + c.request));
    auto r = client.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, 408);
    EXPECT_NE(r->body.find("timeout reading the request body"), std::string::npos) << r->body;
    EXPECT_EQ(r->headers.Get("Connection"), "close");
  }
}

TEST_F(ServerTest, BodyCapPerRoute) {
  ServerOptions options;
  options.max_body_bytes = 16;
  // The function replaces max_body_bytes and is not combined with it: 32 bytes pass on /echo
  // although the general cap is 16. The pairs of sizes in the table lie exactly at each route's
  // cap and one above it.
  options.body_cap = [](std::string_view method, std::string_view path) -> size_t {
    return method == "POST" && path == "/echo" ? 32 : 16;
  };
  router_.Handle("POST /small", [](ResponseWriter& w, Request& r) {
    (void)w.Write(r.body_status.has_value() ? "ok" : "too large");
  });
  Start(options);
  struct Case {
    std::string path;
    size_t size;
    std::string want;
  } cases[] = {
      {"/echo", 32, "32:"},
      {"/echo", 33, "request body too large"},
      {"/small", 16, "ok"},
      {"/small", 17, "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.size));
    Client client(port_);
    ASSERT_TRUE(client.Send("POST " + c.path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                            std::to_string(c.size) + "\r\n\r\n" + std::string(c.size, 'b')));
    auto r = client.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(r->body.find(c.want), std::string::npos) << r->body;
  }
}

// A route with a small cap refuses a longer declared body from its head, before a byte of it is
// sent (its handler never runs), and a chunked one once it passes the cap; both are counted.
TEST_F(ServerTest, SmallCapRefusedFromTheHead) {
  ServerOptions options;
  // Both bodies exceed 1024 bytes. The first says so in its Content-Length of 65536, the second in
  // its chunk size, where hexadecimal 1000 is 4096.
  options.body_cap = [](std::string_view, std::string_view) -> size_t { return 1024; };
  // Counts handler runs across both cases. It is atomic because the handler runs on a server
  // thread while the test reads it.
  std::atomic<int> ran{0};
  router_.Handle("POST /login", [&ran](ResponseWriter& w, Request& r) {
    ++ran;
    r.ReadBody();
    w.WriteHeader(r.body_status.has_value() ? 200 : 413);
  });
  Start(options);
  const std::string head = "POST /login HTTP/1.1\r\nHost: t\r\n";
  const std::string cases[] = {
      head + "Content-Length: 65536\r\n\r\n",  // the head alone: the body is never sent
      head + "Transfer-Encoding: chunked\r\n\r\n1000\r\n" + std::string(4096, 'c'),
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c.substr(0, 60));
    Client client(port_);
    ASSERT_TRUE(client.Send(c));
    auto r = client.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, 413);
  }
  EXPECT_EQ(ran.load(), 1);  // only for the chunked body, whose length the head does not say
  EXPECT_EQ(server_->account().counters().refused_bodies, 2u);
}

TEST_F(ServerTest, DefaultCapIsTenMebibytes) {
  Start();
  // 10 << 20 is 10485760 bytes, accepted at exactly that size and refused one byte later.
  for (size_t size : {size_t{10} << 20, (size_t{10} << 20) + 1}) {
    SCOPED_TRACE(size);
    Client c(port_);
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) +
                       "\r\n\r\n"));
    // Above the cap the body is not sent at all: the length in the head is enough for the refusal,
    // and the test would otherwise be writing to a connection being closed.
    if (size == size_t{10} << 20) {
      ASSERT_TRUE(c.Send(std::string(size, 'q')));
    }
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, size == size_t{10} << 20 ? 200 : 413);
  }
}

TEST_F(ServerTest, HeadStreamingAndLargeReplies) {
  Start();
  Client c(port_);
  // The GET is pipelined behind the HEAD, so a stray body byte would land in front of the second
  // status line, where the client would parse it.
  ASSERT_TRUE(c.Send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n" + std::string(kGetHello)));
  // The client has to be told that this answers a HEAD, because the Content-Length of 6 would
  // otherwise make it wait for bytes that do not follow.
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->code, 200);
  EXPECT_EQ(head->headers.Get("Content-Length"), "6");
  auto get = c.Read();  // would fail if the HEAD reply had leaked a body
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->body, "hello\n");

  ASSERT_TRUE(c.Send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto stream = c.Read();
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(stream->headers.Has("Content-Length"));
  EXPECT_EQ(stream->body, "ab");

  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto big = c.Read();
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->body, std::string(100000, 'x'));
  EXPECT_EQ(big->headers.Get("Content-Type"), "text/plain; charset=utf-8") << "sniffed";
}

// Checks the ranges against an independent client, so curl must be installed where the tests run.
// The -w option appends the status code to the body, giving one string to compare. Bytes 30-40 lie
// wholly beyond the 20-byte file and so give 416.
TEST_F(ServerTest, RangesWithCurl) {
  Start();
  EXPECT_EQ(Shell("curl -s -r 0-4 -w ' %{http_code}' " + Url("/file")), "01234 206");
  EXPECT_EQ(Shell("curl -s -r 18- -w ' %{http_code}' " + Url("/file")), "ij 206");
  EXPECT_EQ(Shell("curl -s -o /dev/null -r 30-40 -w '%{http_code}' " + Url("/file")), "416");
  EXPECT_EQ(Shell("curl -s -w ' %{http_code}' " + Url("/file")), kFile + " 200");
  // curl reuses its connection for the second URL when the first reply kept it alive.
  const std::string verbose =
      Shell("curl -sv " + Url("/hello") + " " + Url("/hello") + " 2>&1 >/dev/null");
  // This is the wording of curl's verbose log, which goes to standard error. The redirections
  // above are ordered so that the log reaches the pipe and the bodies are dropped.
  EXPECT_NE(verbose.find("Re-using existing connection"), std::string::npos) << verbose;
}

TEST_F(ServerTest, RequestFields) {
  Start();
  Client c(port_);
  ASSERT_TRUE(c.Send("GET /info?x=1&y=%20 HTTP/1.1\r\nHost: panel.test:8080\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  // The client's port is picked by the system, so only the address in front of it can be compared.
  EXPECT_EQ(r->body.rfind("127.0.0.1:", 0), 0u) << r->body;
  // The query is expected as it was sent, with %20 still undecoded, and the path without it.
  EXPECT_NE(r->body.find(" panel.test:8080 HTTP/1.1 /info x=1&y=%20 plain 0"), std::string::npos)
      << r->body;
  // A target in absolute form carries its own host, which takes precedence over the Host header;
  // the path and query are then cut out of the rest of the URL.
  ASSERT_TRUE(c.Send("GET http://other.test/info?q HTTP/1.1\r\nHost: ignored\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->body.find(" other.test HTTP/1.1 /info q "), std::string::npos) << r->body;
}

TEST_F(ServerTest, MalformedRequests) {
  ServerOptions options;
  // Small caps keep the oversized rows short. A request line is "GET /" with 5 characters, the
  // padding, and " HTTP/1.1" with 9, so 256 - 14 letters make a line of exactly 256. That row
  // fails for its missing Host instead, which shows the line itself was accepted; one letter more
  // gives 414.
  options.max_header_bytes = 1024;
  options.max_request_line_bytes = 256;
  Start(options);
  struct Case {
    std::string name, request;
    int code;
    std::string body;
  } cases[] = {
      {"no host", "GET /hello HTTP/1.1\r\n\r\n", 400,
       "400 Bad Request: missing required Host header"},
      {"two hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "400 Bad Request: too many Host headers"},
      {"bad host", "GET /hello HTTP/1.1\r\nHost: a/b\r\n\r\n", 400,
       "400 Bad Request: malformed Host header"},
      {"garbage", "HELLO\r\n\r\n", 400, "400 Bad Request"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"request line at the cap", "GET /" + std::string(256 - 14, 'a') + " HTTP/1.1\r\n\r\n", 400,
       "400 Bad Request: missing required Host header"},
      {"request line over the cap", "GET /" + std::string(256 - 13, 'a') + " HTTP/1.1\r\n", 414,
       "414 URI Too Long"},
      {"request line without an end", "GET /" + std::string(300, 'a'), 414, "414 URI Too Long"},
      {"header too large",
       "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
      {"length and chunked",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, "400 Bad Request"},
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
       "501 Not Implemented: unsupported transfer encoding"},
      {"bad expectation", "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: magic\r\n\r\n", 417, ""},
      // Heads that never finish are refused as soon as what arrived shows they are bad.
      {"garbage, head unfinished", "HELLO\r\nHost: t\r\n", 400, "400 Bad Request"},
      {"bad version, head unfinished", "GET /hello HTTP/3.0\r\nHost: t\r\n", 400,
       "400 Bad Request"},
      {"header too large, head unfinished",
       "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2000, 'a') + "\r\n", 431,
       "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.Send(c.request));
    auto r = client.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->body, c.body);
    // After a head that could not be parsed, the start of a following request is unknown, so each
    // of these replies must end the connection.
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
}

// A head is read whole however it arrives: byte by byte, or with its end split between reads,
// and a pipelined second head after the first.
TEST_F(ServerTest, HeadsInPieces) {
  // Replies with the number of headers and then each in order, so a field lost, doubled or
  // reordered by the splitting shows up in the body.
  router_.Handle("GET /fields", [](ResponseWriter& w, Request& r) {
    std::string out = std::to_string(r.headers.size());
    for (const auto& [name, value] : r.headers) out += " " + name + "=" + value;
    (void)w.Write(out);
  });
  Start();
  const std::string head = "GET /fields HTTP/1.1\r\nHost: t\r\nX-A: 1\r\nX-B: two\r\n\r\n";
  const std::string want = "3 Host=t X-A=1 X-B=two";
  struct Case {
    std::string name;
    // Offsets into one head, in rising order. The same offsets are used again for the second head,
    // shifted by the length of the first.
    std::vector<size_t> cuts;  // where the bytes are split between sends
  } cases[] = {
      {"byte by byte", {}},
      {"within the end, after CR", {head.size() - 3}},
      {"within the end, after CRLF", {head.size() - 2}},
      {"within the end, before the last LF", {head.size() - 1}},
      {"within a field", {30}},
  };
  // The first row gets each offset from 1 to the last byte, so its sends carry one byte at a time.
  for (size_t i = 1; i < head.size(); ++i) cases[0].cuts.push_back(i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    // Switches off the kernel's joining of small writes, which could merge the pieces and undo the
    // splits being tested.
    const int one = 1;
    ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string twice = head + head;
    size_t from = 0;
    for (size_t cut : c.cuts) {
      ASSERT_TRUE(client.Send(std::string_view(twice).substr(from, cut - from)));
      from = cut;
    }
    // The second head follows the first at once, its end split as the first one's.
    for (size_t cut : c.cuts) {
      // The first turn also carries the end of the first head. With a head of 51 bytes and a cut
      // at 48, the sends cover 0 to 48, 48 to 99 and finally 99 to 102, so one read may hold the
      // end of one request and most of the next.
      ASSERT_TRUE(client.Send(std::string_view(twice).substr(from, head.size() + cut - from)));
      from = head.size() + cut;
    }
    ASSERT_TRUE(client.Send(std::string_view(twice).substr(from)));
    for (int n = 0; n < 2; ++n) {
      auto r = client.Read();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->code, 200);
      EXPECT_EQ(r->body, want);
    }
  }
}

TEST_F(ServerTest, EventStreamEndsWhenTheClientLeaves) {
  Start();
  {
    Client c(port_);
    ASSERT_TRUE(c.Send("GET /sse HTTP/1.1\r\nHost: t\r\n\r\n"));
    char buf[256];
    // Waits for the first bytes, so the stream is known to be running before the end of this block
    // closes the socket.
    ASSERT_GT(::recv(c.fd(), buf, sizeof buf, 0), 0);
  }
  // The five seconds are only an upper bound for a slow machine; the handler looks for a lost
  // client after each pause of 5 ms.
  EXPECT_EQ(sse_done_.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(ServerTest, EventStreamEndsAtTheWriteTimeout) {
  ServerOptions options;
  // The client stays connected in this test, so the write time-out is what has to end the
  // handler's loop.
  options.write_timeout = 100ms;
  Start(options);
  Client c(port_);
  ASSERT_TRUE(c.Send("GET /sse HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(sse_done_.get_future().wait_for(5s), std::future_status::ready);
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/event-stream");
  // Checks just the beginning, since the number of events sent within the time-out varies from run
  // to run.
  EXPECT_EQ(r->body.rfind("event: tick\ndata: now\n\n", 0), 0u);
}

TEST_F(ServerTest, IdleConnectionsTimeOut) {
  ServerOptions options;
  // The poller's check interval follows from this: a quarter of 50 ms is about 12 ms, so the close
  // comes soon after the time-out.
  options.idle_timeout = 50ms;
  Start(options);
  Client c(port_);
  ASSERT_TRUE(c.Send(std::string(kGetHello)));
  ASSERT_TRUE(c.Read().has_value());
  EXPECT_TRUE(c.ClosedByServer());
}

TEST_F(ServerTest, ShutdownWaitsForActiveRequestsAndClosesIdleOnes) {
  Start();
  Client idle(port_), busy(port_);
  ASSERT_TRUE(idle.Send(std::string(kGetHello)));
  ASSERT_TRUE(idle.Read().has_value());
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Without this wait Shutdown might run before the request has reached its handler, and there
  // would be no active request to wait for.
  entered_.get_future().wait();

  // Shutdown blocks until the slow handler is done, and the handler waits for this thread, so
  // calling it here directly would stall until its deadline.
  auto shutdown = std::async(std::launch::async,
                             [&] { return server_->Shutdown(net::Conn::Clock::now() + 10s); });
  // Waiting for this close first makes sure that the shutdown is under way before the next line
  // tries to connect.
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_FALSE(Client(port_).ok()) << "the listener must close at once";
  // Still pending after 50 ms, because the busy request has not been released yet.
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);
  release_promise_.set_value();
  auto r = busy.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "slow done");
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  EXPECT_TRUE(busy.ClosedByServer());
  EXPECT_OK(shutdown.get());
  EXPECT_OK(serving_.get());
  // The result of Serve has been collected above, so the server is removed to make TearDown skip
  // its own get().
  server_.reset();
}

// A handler busy past the drain deadline with work that never touches its connection (a backup
// on the request's thread) is waited for: once Shutdown returns, no handler runs, so its owner
// may destroy what handlers use.
TEST_F(ServerTest, ShutdownPastItsDeadlineWaitsForHandlersToReturn) {
  std::atomic<bool> handler_done{false};
  auto used = std::make_unique<std::string>("state of the server's owner");
  router_.Handle("GET /hold", [&](ResponseWriter& w, Request&) {
    entered_.set_value();
    // Held well past the deadline below; nothing releases it.
    (void)release_.wait_for(1s);
    (void)w.Write(*used);
    // Set as the handler's last step, so a true value after Shutdown shows that the handler got
    // past its use of the string.
    handler_done = true;
  });
  Start();
  Client c(port_);
  ASSERT_TRUE(c.Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  entered_.get_future().wait();
  // The deadline passes after 20 ms while the handler holds on for a second. Shutdown must
  // therefore both report failure and return late, once the handler is through.
  const base::Status st = server_->Shutdown(net::Conn::Clock::now() + 20ms);
  EXPECT_FALSE(st.has_value());
  EXPECT_TRUE(handler_done) << "Shutdown returned while a handler still ran";
  used.reset();  // under ASan, a handler still running would now read freed memory
  EXPECT_OK(serving_.get());
  server_.reset();
}

TEST_F(ServerTest, TLSWithCurl) {
  vt::testing::TempDir dir;
  net::testing::TestPKI pki;
  ASSERT_TRUE(net::testing::MakeTestPKI(dir.path(), &pki));
  net::TLSServerConfig tls;
  tls.cert_file = pki.self_signed_cert;
  tls.key_file = pki.self_signed_key;
  // Clients may connect without a certificate but one that is presented gets verified, so a single
  // server can serve both kinds of request made below.
  tls.client_auth = net::ClientAuth::kVerifyIfGiven;
  tls.client_ca_pem = *base::ReadFile(pki.ca_cert);
  auto ctx = net::TLSContext::NewServer(tls);
  ASSERT_OK(ctx);
  ServerOptions options;
  options.tls = *ctx;
  Start(options);
  const std::string url = "https://127.0.0.1:" + std::to_string(port_);
  // The server's certificate is self-signed, so curl is given that same certificate as the
  // authority to trust.
  EXPECT_EQ(Shell("curl -s --cacert " + pki.self_signed_cert + " " + url + "/hello"), "hello\n");
  const std::string info = Shell("curl -s --cacert " + pki.self_signed_cert + " " + url + "/info");
  EXPECT_NE(info.find(" tls 0"), std::string::npos) << info;
  const std::string with_cert =
      Shell("curl -s --cacert " + pki.self_signed_cert + " --cert " + pki.client_cert + " --key " +
            pki.client_key + " " + url + "/info");
  EXPECT_NE(with_cert.find(" tls "), std::string::npos) << with_cert;
  // The count follows " tls ", so the absence of " tls 0" means at least one certificate reached
  // the handler.
  EXPECT_EQ(with_cert.find(" tls 0"), std::string::npos) << "the client chain should arrive";
  // A client that does not trust the server's certificate refuses it.
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' --cacert " + pki.ca_cert + " " + url +
                  "/hello"),
            "000");
}

// The threads of this process, from /proc.
size_t ThreadCount() {
  auto status = base::ReadFile("/proc/self/status");
  if (!status) return 0;
  // The newline in the pattern ties the match to the start of a line. The pattern is 9 characters
  // long, so the number is read from 9 past the match, and stoul skips the blanks before it.
  const size_t at = status->find("\nThreads:");
  return at == std::string::npos ? 0 : std::stoul(status->substr(at + 9));
}

// A request on a connection of its own is answered beside whatever else the server holds.
void ExpectServedBeside(int port) {
  // ASSERT_TRUE in a helper leaves the helper only; the calling test goes on with the failure
  // recorded.
  Client beside(port);
  ASSERT_TRUE(beside.Send(std::string(kGetHello)));
  auto r = beside.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, 200);
}

// Connections that never finish their head, or their TLS handshake, wait on the poller: they
// hold no thread, a request beside them is served, and each loses its slot at its deadline.
TEST_F(ServerTest, UnfinishedHeadsAndHandshakesHoldNoThreads) {
  vt::testing::TempDir dir;
  net::testing::TestPKI pki;
  ASSERT_TRUE(net::testing::MakeTestPKI(dir.path(), &pki));
  net::TLSServerConfig tls;
  tls.cert_file = pki.self_signed_cert;
  tls.key_file = pki.self_signed_key;
  auto ctx = net::TLSContext::NewServer(tls);
  ASSERT_OK(ctx);
  struct Case {
    std::string name;
    bool tls;
    std::string partial;  // what each peer sends, never more
  } cases[] = {
      {"head", false, "GET /hello HTTP/1.1\r\nHost: t\r\nX-A: 1\r\n"},
      {"handshake", true, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    // Both deadlines lie well below the 4 seconds checked later and the default read time-out of
    // 30 seconds, so the elapsed time shows which limit applied.
    options.head_timeout = 1500ms;
    options.handshake_timeout = 1500ms;
    if (c.tls) options.tls = *ctx;
    Start(options);
    Client warm(port_);  // the workers of the pool exist before the count
    if (!c.tls) {
      ASSERT_TRUE(warm.Send(std::string(kGetHello)));
      ASSERT_TRUE(warm.Read().has_value());
    }
    const size_t before = ThreadCount();
    std::vector<std::unique_ptr<Client>> peers;
    // All peers come from one address, and 150 of them with the two extra clients stay below the
    // default cap of 256 connections per address.
    for (int i = 0; i < 150; ++i) {
      peers.push_back(std::make_unique<Client>(port_));
      ASSERT_TRUE(peers.back()->Send(c.partial));
    }
    const auto start = std::chrono::steady_clock::now();
    if (!c.tls) ExpectServedBeside(port_);
    // At most the pool's workers start to serve the steps; no thread waits for a peer.
    EXPECT_LE(ThreadCount(), before + std::thread::hardware_concurrency() + 2)
        << "peers that prove nothing hold no threads";
    // Each loses its slot at its deadline, not at the read time-out.
    for (auto& p : peers) EXPECT_TRUE(p->ClosedByServer());
    // A peer that the server failed to close would hold up its recv for the client's full five
    // seconds and so break this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    const net::AccountCounters counted = server_->account().counters();
    // At least 150, since in the handshake case the warm connection sends nothing either and can
    // expire along with the peers.
    EXPECT_GE(c.tls ? counted.expired_handshakes : counted.expired_heads, 150u);
    // Called by hand so that the next case can start a server with other options. The reset keeps
    // the fixture's own TearDown from collecting the result a second time.
    TearDown();
    server_.reset();
  }
}

// Requests whose bodies are still on their way (chunked, or longer than what is read with the
// head) wait for the rest on the poller while their handlers read it, whole or streamed: they
// hold no thread, a request beside them is served, and each is answered once its body is in.
TEST_F(ServerTest, BodiesOnTheirWayHoldNoThreads) {
  router_.Handle("POST /whole", [](ResponseWriter& w, Request& r) {
    r.ReadBody();
    if (!r.body_status.has_value()) return SendBodyFailure(w, r.body_status.error());
    (void)w.Write(std::to_string(r.body.size()));
  });
  // Reads piece by piece until a read of zero bytes marks the end of the body. An error is
  // answered at once, so a partial total is not reported as a success.
  router_.Handle("POST /streamed", [](ResponseWriter& w, Request& r) {
    size_t total = 0;
    char buf[8192];
    for (;;) {
      auto n = r.body_source->Read(buf, sizeof buf);
      if (!n) return SendBodyFailure(w, n.error());
      if (*n == 0) break;
      total += *n;
    }
    (void)w.Write(std::to_string(total));
  });
  ServerOptions options;
  // Lets the handlers start before their bodies are in. By default the body would be read first,
  // and the wait inside a handler would not be exercised.
  options.defer_body = true;
  Start(options);
  Client warm(port_);  // the workers of the pool exist before the count
  ASSERT_TRUE(warm.Send(std::string(kGetHello)));
  ASSERT_TRUE(warm.Read().has_value());
  // Two halves of 102400 bytes make up the announced 204800. One half already exceeds the 64 KiB
  // that may be read together with the head.
  const std::string half(100 << 10, 'x');
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::string known = "Content-Length: 204800\r\n\r\n";
  struct Case {
    std::string name;
    std::string first;  // the head and the first part of the body
    std::string rest;
    std::string want;
    bool closes = false;  // the request asks for the connection to close after the reply
  } cases[] = {
      {"read whole, known length", "POST /whole HTTP/1.1\r\nHost: t\r\n" + known + half, half,
       "204800"},
      {"read whole, chunked", "POST /whole HTTP/1.1\r\nHost: t\r\n" + chunked + "5\r\nhello\r\n",
       "3\r\nabc\r\n0\r\n\r\n", "8"},
      {"streamed, known length", "POST /streamed HTTP/1.1\r\nHost: t\r\n" + known + half, half,
       "204800"},
      {"streamed, chunked", "POST /streamed HTTP/1.1\r\nHost: t\r\n" + chunked + "2\r\nhi\r\n",
       "0\r\n\r\n", "2"},
      {"read whole, closing",
       "POST /whole HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + known + half, half, "204800",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = ThreadCount();
    std::vector<std::unique_ptr<Client>> peers;
    for (int i = 0; i < 30; ++i) {
      peers.push_back(std::make_unique<Client>(port_));
      ASSERT_TRUE(peers.back()->Send(c.first));
    }
    ExpectServedBeside(port_);
    // The pool's workers, and one or two the monitor adds for a step a slow machine makes long.
    EXPECT_LE(ThreadCount(), before + std::thread::hardware_concurrency() + 4)
        << "handlers waiting for their bodies hold no threads";
    // The second part is held back until the threads have been counted, so the bodies were still
    // incomplete at that moment.
    for (auto& p : peers) ASSERT_TRUE(p->Send(c.rest));
    for (auto& p : peers) {
      auto r = p->Read();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->code, 200);
      EXPECT_EQ(r->body, c.want);
      if (c.closes) {
        // A recv that runs into the client's five-second limit looks like a close as well, so the
        // elapsed time is what proves a prompt one.
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_TRUE(p->ClosedByServer());
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "closed at once, not timed out";
      }
    }
  }
}

// A route that takes no body refuses one from its head; bodies of anonymous requests never take
// the memory kept for signed-in ones, which still get theirs.
TEST_F(ServerTest, BodiesOfRoutesAndStandings) {
  auto answer = [](ResponseWriter& w, Request& r) {
    r.ReadBody();
    if (!r.body_status.has_value()) return SendBodyFailure(w, r.body_status.error());
    (void)w.Write(std::to_string(r.body.size()));
  };
  router_.Handle("POST /anon", answer);
  router_.Handle("POST /signed", [answer](ResponseWriter& w, Request& r) {
    // The user has to be set before the body is read, because the memory is charged during that
    // read and the standing of the request decides which part it may use.
    r.ctx = r.ctx.SetUserID("u1");  // as a chain does once the session is checked
    answer(w, r);
  });
  net::AccountLimits limits;
  // Of 8 MiB, 2 MiB are kept for signed-in requests, which leaves 6 MiB for anonymous ones. The
  // two takes of 3 MiB below use these up, from two addresses because one may hold no more than 4
  // MiB.
  limits.bytes = 8 << 20;
  limits.bytes_per_address = 4 << 20;
  limits.bytes_trusted_reserve = 2 << 20;
  auto account = std::make_shared<net::Account>(limits);
  ServerOptions options;
  options.account = account;
  options.defer_body = true;
  options.body_memory_wait = 50ms;
  // A cap of zero on GET makes the body in the first row a refusal by route, answered 413, as
  // opposed to the 503 for lack of memory.
  options.body_cap = [](std::string_view method, std::string_view) -> size_t {
    return method == "GET" ? 0 : 10 << 20;
  };
  Start(options);
  // Others hold all that anonymous requests may take.
  ASSERT_TRUE(account->TakeBytes("192.0.2.1", 3 << 20, net::Standing::kAnonymous));
  ASSERT_TRUE(account->TakeBytes("192.0.2.2", 3 << 20, net::Standing::kAnonymous));
  const std::string body(200 << 10, 'x');
  struct Case {
    std::string name;
    std::string request;
    int code;
  } cases[] = {
      {"body on a route without one",
       "GET /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n", 413},
      {"anonymous", "POST /anon HTTP/1.1\r\nHost: t\r\nContent-Length: 204800\r\n\r\n" + body, 503},
      {"signed in", "POST /signed HTTP/1.1\r\nHost: t\r\nContent-Length: 204800\r\n\r\n" + body,
       200},
      {"anonymous and small", "POST /anon HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc",
       503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.Send(c.request));
    auto r = client.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, c.code) << r->body;
  }
  // A request gives its bytes back just after its reply has gone out.
  const auto until = std::chrono::steady_clock::now() + 5s;
  // The 6 MiB taken by the test itself are not given back, so that is the level to which the
  // account must return. Polling is needed because a client can see its reply before the bytes are
  // released.
  while (account->bytes() != size_t{6} << 20 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(account->bytes(), size_t{6} << 20) << "each request gave its bytes back";
}

// One user (or, without one, one address) holds a bounded number of event streams.
TEST_F(ServerTest, EventStreamsPerOwnerAreBounded) {
  std::atomic<int> open{0};
  router_.Handle("GET /events", [&open](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    if (!w.Flush()) return;
    ++open;
    while (!w.ClientGone()) std::this_thread::sleep_for(5ms);
    --open;
  });
  ServerOptions options;
  // The clients below name no user and share one address, so they count as a single owner and the
  // third stream is one too many.
  options.max_streams_per_user = 2;
  Start(options);
  const std::string get = "GET /events HTTP/1.1\r\nHost: t\r\n\r\n";
  Client a(port_), b(port_), c(port_);
  ASSERT_TRUE(a.Send(get));
  ASSERT_TRUE(b.Send(get));
  char buf[256];
  // Bytes received on both connections show that both streams hold their slots before the third
  // one asks.
  ASSERT_GT(::recv(a.fd(), buf, sizeof buf, 0), 0);
  ASSERT_GT(::recv(b.fd(), buf, sizeof buf, 0), 0);
  ASSERT_TRUE(c.Send(get));
  auto refused = c.Read();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, 429);
  EXPECT_NE(refused->body.find("RATE_LIMITED"), std::string::npos) << refused->body;
  EXPECT_EQ(server_->streams()->refused(), 1u);
  // A stream that ends gives its slot back.
  a.Close();
  // The slot is freed after the handler has noticed the closed connection, which it checks for
  // every 5 ms, so the test polls until one stream is left.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (server_->streams()->held("address 127.0.0.1") > 1 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  Client d(port_);
  ASSERT_TRUE(d.Send(get));
  const ssize_t n = ::recv(d.fd(), buf, sizeof buf, 0);  // the stream's head; it never ends
  // The status line up to its code, "HTTP/1.1 200", is 12 characters long, so at least that much
  // must have arrived before it is compared.
  ASSERT_GT(n, 12);
  EXPECT_EQ(std::string_view(buf, 12), "HTTP/1.1 200");
  // Still the one refusal from before: the new stream took the freed slot.
  EXPECT_EQ(server_->streams()->refused(), 1u);
}

}  // namespace
}  // namespace vt::http
