#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "net/addr.h"
#include "net/conn.h"
#include "net/conn_server.h"
#include "net/listener.h"
#include "testing/assert_ok.h"

namespace vt::net {
namespace {

using namespace std::chrono_literals;

// A blocking client socket connected to "ip:port" (from the IPv4 address `from` when given); -1
// when the connection fails.
int DialSocket(const std::string& address, const char* from = nullptr) {
  auto hp = SplitHostPort(address);
  if (!hp) return -1;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (hp->host.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(hp->port));
    ::inet_pton(AF_INET6, hp->host.c_str(), &in6->sin6_addr);
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(hp->port));
    ::inet_pton(AF_INET, hp->host.c_str(), &in->sin_addr);
    len = sizeof *in;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from != nullptr) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};  // no test hangs on a lost reply
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string Loopback(const Listener& l) { return "127.0.0.1:" + std::to_string(l.port()); }

void Send(int fd, std::string_view s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Reads until `n` bytes arrived or the stream ended.
std::string Recv(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

bool ClosedByServer(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

TEST(AddrTest, SplitHostPort) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    int port;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"[::1]:0", true, "::1", 0},
      {":993", true, "", 993},
      {"localhost:65535", true, "localhost", 65535},
      {"::1:80", false, "", 0},
      {"host", false, "", 0},
      {"host:", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:8x", false, "", 0},
      {"[::1:80", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    ASSERT_EQ(hp.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    EXPECT_EQ(SplitHostPort(JoinHostPort(hp->host, hp->port))->host, c.host);
  }
}

TEST(AddrTest, MappedIPv4IsShownAsIPv4) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(4242);
  ::inet_pton(AF_INET6, "::ffff:10.1.2.3", &in6.sin6_addr);
  EXPECT_EQ(FormatSockaddr(reinterpret_cast<sockaddr*>(&in6)), "10.1.2.3:4242");
  ::inet_pton(AF_INET6, "fe80::1", &in6.sin6_addr);
  EXPECT_EQ(FormatSockaddr(reinterpret_cast<sockaddr*>(&in6)), "[fe80::1]:4242");
  EXPECT_EQ(HostOf("[fe80::1]:4242"), "fe80::1");
}

TEST(ListenerTest, PortZeroAndClientAddresses) {
  struct Case {
    std::string listen;
    std::string bound_prefix;
    std::string dial_host;
    std::string remote_prefix;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1:", "127.0.0.1", "127.0.0.1:"},
      {"[::1]:0", "[::1]:", "::1", "[::1]:"},
      // Dual-stack: an IPv4 peer arrives as a mapped address and is shown as IPv4.
      {":0", "[::]:", "127.0.0.1", "127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto l = Listener::Listen(c.listen);
    ASSERT_OK(l);
    EXPECT_GT((*l)->port(), 0);
    EXPECT_EQ((*l)->addr(), c.bound_prefix + std::to_string((*l)->port()));
    const int fd = DialSocket(JoinHostPort(c.dial_host, (*l)->port()));
    ASSERT_GE(fd, 0);
    auto conn = (*l)->Accept();
    ASSERT_OK(conn);
    EXPECT_EQ((*conn)->remote_addr().rfind(c.remote_prefix, 0), 0u) << (*conn)->remote_addr();
    ::close(fd);
  }
}

TEST(ListenerTest, AddressInUseAndClose) {
  auto a = Listener::Listen("127.0.0.1:0");
  ASSERT_OK(a);
  auto b = Listener::Listen(Loopback(**a));
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().message().find("bind: Address already in use"), std::string::npos)
      << b.error().message();

  auto accepted = std::async(std::launch::async, [&] { return (*a)->Accept(); });
  (*a)->Close();
  auto r = accepted.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Listener::IsClosed(r.error()));
  EXPECT_LT(DialSocket(Loopback(**a)), 0) << "a closed listener still accepts";
}

class ConnPair : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_OK(l);
    listener_ = std::move(*l);
    client_ = DialSocket(Loopback(*listener_));
    ASSERT_GE(client_, 0);
    auto c = listener_->Accept();
    ASSERT_OK(c);
    conn_ = std::move(*c);
  }
  void TearDown() override {
    if (client_ >= 0) ::close(client_);
  }
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<Conn> conn_;
  int client_ = -1;
};

TEST_F(ConnPair, ReadWriteAndDeadline) {
  Send(client_, "hello");
  char buf[16];
  auto n = conn_->Read(buf, sizeof buf);
  ASSERT_OK(n);
  EXPECT_EQ(std::string(buf, *n), "hello");
  const std::string_view parts[] = {"a", "", "bc"};
  ASSERT_OK(conn_->WriteV(parts));
  EXPECT_EQ(Recv(client_, 3), "abc");

  const auto start = Conn::Clock::now();
  conn_->SetReadDeadline(start + 50ms);
  auto r = conn_->Read(buf, sizeof buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsTimeout(r.error())) << r.error().message();
  EXPECT_GE(Conn::Clock::now() - start, 50ms);
}

TEST_F(ConnPair, InterruptEndsABlockedRead) {
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    return conn_->Read(buf, sizeof buf);
  });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  conn_->Interrupt();
  auto r = reader.get();
  ASSERT_OK(r);
  EXPECT_EQ(*r, 0u);
}

TEST_F(ConnPair, PeerClosedAndLingeringClose) {
  EXPECT_FALSE(conn_->PeerClosed());
  Send(client_, "unread input");
  EXPECT_FALSE(conn_->PeerClosed()) << "pending input is not a close";
  // The peer reads to the end of the stream, then closes: that ends the linger at once.
  auto peer = std::async(std::launch::async, [&] {
    const bool eof = ClosedByServer(client_);
    ::close(client_);
    client_ = -1;
    return eof;
  });
  const auto start = Conn::Clock::now();
  conn_->LingeringClose(5s);
  EXPECT_TRUE(peer.get());
  EXPECT_LT(Conn::Clock::now() - start, 4s);
}

TEST_F(ConnPair, PeerClosedSeesAHalfClose) {
  ::shutdown(client_, SHUT_WR);
  const auto until = Conn::Clock::now() + 2s;
  while (!conn_->PeerClosed() && Conn::Clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(conn_->PeerClosed());
}

// The same line protocol served by a blocking handler (one thread per connection), as a session
// that parks between lines, or by a blocking handler whose waits park (ServeParked): "wait\n"
// holds the connection until the test releases it, "trust\n" marks the peer trusted, "big\n" is
// answered with kBig bytes, any other line with "ok\n".
enum class Mode { kThreads, kSessions, kParked };

class ConnServerTest : public ::testing::TestWithParam<Mode> {
 protected:
  static constexpr size_t kBig = 8 << 20;

  bool sessions() const { return GetParam() == Mode::kSessions; }

  void Start(ConnServerOptions options) {
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_OK(l);
    listener_ = std::move(*l);
    server_ = std::make_unique<ConnServer>(std::move(options));
    serving_ = std::async(std::launch::async, [&] {
      switch (GetParam()) {
        case Mode::kSessions:
          return server_->ServeSessions(
              *listener_, [this](Conn& c) { return std::make_unique<LineSession>(*this, c); });
        case Mode::kParked:
          return server_->ServeParked(*listener_, [this](Conn& c) { Handle(c); });
        case Mode::kThreads:
          break;
      }
      return server_->Serve(*listener_, [this](Conn& c) { Handle(c); });
    });
  }
  // Reads and answers one line; false when the connection must end. A blocking handler waits
  // for the line idle, so a shutdown can wake it, until park_for_ has passed.
  bool Answer(Conn& c, bool wait_idle) {
    char buf[64];
    if (wait_idle) {
      c.SetReadDeadline(Conn::Clock::now() + park_for_);
      if (!c.MarkIdle()) return false;
    }
    auto n = c.Read(buf, sizeof buf);
    if (wait_idle) c.MarkActive();
    if (!n) timed_out_.store(IsTimeout(n.error()));
    if (!n || *n == 0) return false;
    const std::string_view line(buf, *n);
    if (line == "wait\n") {
      entered_.set_value();
      release_.wait();
    } else if (line == "trust\n") {
      c.MarkTrusted();
    } else if (line == "who\n") {
      char id[32];
      std::snprintf(id, sizeof id, "%016zx\n",
                    std::hash<std::thread::id>{}(std::this_thread::get_id()));
      return c.Write(id).has_value();
    } else if (line == "big\n") {
      c.SetWriteDeadline(Conn::Clock::now() + 30s);
      return c.Write(std::string(kBig, 'b')).has_value();
    }
    return c.Write("ok\n").has_value();
  }
  void Handle(Conn& c) {
    while (Answer(c, true)) {
    }
  }
  class LineSession final : public Session {
   public:
    LineSession(ConnServerTest& t, Conn& c) : t_(t), c_(c) {}
    std::optional<Conn::Deadline> Serve() override {
      if (!t_.Answer(c_, false)) return std::nullopt;
      return Conn::Clock::now() + t_.park_for_;
    }

   private:
    ConnServerTest& t_;
    Conn& c_;
  };
  void TearDown() override {
    if (server_) {
      server_->Close();
      EXPECT_OK(serving_.get());
    }
  }

  std::unique_ptr<Listener> listener_;
  std::unique_ptr<ConnServer> server_;
  std::future<base::Status> serving_;
  std::promise<void> entered_;
  std::promise<void> release_promise_;
  std::shared_future<void> release_ = release_promise_.get_future().share();
  Conn::Clock::duration park_for_ = 30s;
  std::atomic<bool> timed_out_{false};  // the last failed read passed its deadline
};

std::string ModeName(const ::testing::TestParamInfo<Mode>& info) {
  switch (info.param) {
    case Mode::kThreads:
      return "Threads";
    case Mode::kSessions:
      return "Sessions";
    case Mode::kParked:
      return "Parked";
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(Modes, ConnServerTest,
                         ::testing::Values(Mode::kThreads, Mode::kSessions, Mode::kParked),
                         ModeName);

TEST_P(ConnServerTest, ShutdownWakesIdleAndWaitsForActive) {
  Start({});
  const int idle = DialSocket(Loopback(*listener_));
  const int busy = DialSocket(Loopback(*listener_));
  ASSERT_GE(idle, 0);
  ASSERT_GE(busy, 0);
  Send(idle, "x\n");
  EXPECT_EQ(Recv(idle, 3), "ok\n");
  Send(busy, "wait\n");
  entered_.get_future().wait();

  auto shutdown =
      std::async(std::launch::async, [&] { return server_->Shutdown(Conn::Clock::now() + 10s); });
  EXPECT_TRUE(ClosedByServer(idle));
  EXPECT_LT(DialSocket(Loopback(*listener_)), 0) << "the listener must close at once";
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout) << "returned before the "
                                                                     "active connection ended";
  release_promise_.set_value();
  EXPECT_EQ(Recv(busy, 3), "ok\n");
  EXPECT_TRUE(ClosedByServer(busy)) << "a draining connection may not wait idle again";
  EXPECT_OK(shutdown.get());
  EXPECT_OK(serving_.get());
  server_.reset();
  ::close(idle);
  ::close(busy);
}

TEST_P(ConnServerTest, ShutdownDeadlineAbortsWhatRemains) {
  Start({});
  const int busy = DialSocket(Loopback(*listener_));
  Send(busy, "wait\n");
  entered_.get_future().wait();
  auto shutdown =
      std::async(std::launch::async, [&] { return server_->Shutdown(Conn::Clock::now() + 50ms); });
  // Past the deadline the connection is aborted, and the handler, still busy, is waited for.
  EXPECT_EQ(shutdown.wait_for(300ms), std::future_status::timeout);
  release_promise_.set_value();  // the handler's write now fails and its thread ends
  auto st = shutdown.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code(), base::ErrorCode::kUnavailable);
  EXPECT_OK(serving_.get());
  server_.reset();  // waits for the connection thread
  ::close(busy);
}

TEST_P(ConnServerTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  ConnServerOptions options;
  options.max_connections = 1;
  Start(options);
  const int first = DialSocket(Loopback(*listener_));
  Send(first, "x\n");
  EXPECT_EQ(Recv(first, 3), "ok\n");
  // The first connection turns idle just after its reply; a newcomer before that is refused.
  const auto until = Conn::Clock::now() + 5s;
  int second = -1;
  std::string reply;
  while (reply != "ok\n" && Conn::Clock::now() < until) {
    if (second >= 0) ::close(second);
    second = DialSocket(Loopback(*listener_));
    Send(second, "y\n");
    reply = Recv(second, 3);
  }
  EXPECT_EQ(reply, "ok\n");
  EXPECT_TRUE(ClosedByServer(first));
  ::close(first);
  ::close(second);
}

TEST_P(ConnServerTest, OverACapNewcomersAreRefusedAtOnce) {
  struct Case {
    const char* name;
    size_t total, per_address;
    const char* second_from;  // the busy first connection comes from 127.0.0.1
    bool refused;
  } cases[] = {
      {"total cap, nothing idle", 1, 0, "127.0.0.1", true},
      {"per-address cap", 10, 1, "127.0.0.1", true},
      {"per-address cap, other address", 10, 1, "127.0.0.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnServerOptions options;
    options.max_connections = c.total;
    options.max_connections_per_address = c.per_address;
    options.on_refused = [](Conn& conn) { (void)conn.Write("busy\n"); };
    entered_ = std::promise<void>();
    release_promise_ = std::promise<void>();
    release_ = release_promise_.get_future().share();
    Start(options);
    const int busy = DialSocket(Loopback(*listener_));
    Send(busy, "wait\n");
    entered_.get_future().wait();
    const int second = DialSocket(Loopback(*listener_), c.second_from);
    ASSERT_GE(second, 0);
    if (c.refused) {
      // Told at once, before it sends anything.
      EXPECT_EQ(Recv(second, 5), "busy\n");
      EXPECT_TRUE(ClosedByServer(second));
    } else {
      Send(second, "x\n");
      EXPECT_EQ(Recv(second, 3), "ok\n");
    }
    release_promise_.set_value();
    EXPECT_EQ(Recv(busy, 3), "ok\n");
    ::close(second);
    ::close(busy);
    // The slots are free again once both ended.
    const auto until = Conn::Clock::now() + 5s;
    while (server_->connections() > 0 && Conn::Clock::now() < until) std::this_thread::yield();
    const int third = DialSocket(Loopback(*listener_));
    Send(third, "y\n");
    EXPECT_EQ(Recv(third, 3), "ok\n");
    ::close(third);
    server_->Close();
    EXPECT_OK(serving_.get());
    server_.reset();
  }
}

int ThreadsOfThisProcess() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

class SessionServerTest : public ConnServerTest {};
INSTANTIATE_TEST_SUITE_P(Sessions, SessionServerTest,
                         ::testing::Values(Mode::kSessions, Mode::kParked), ModeName);

// Quiet keep-alive connections are parked: they hold no thread of their own.
TEST_P(SessionServerTest, ParkedConnectionsHoldNoThreads) {
  ConnServerOptions options;
  options.worker_threads = 2;
  Start(options);
  const int before = ThreadsOfThisProcess();
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    const int fd = DialSocket(Loopback(*listener_));
    ASSERT_GE(fd, 0);
    Send(fd, "x\n");
    ASSERT_EQ(Recv(fd, 3), "ok\n");
    fds.push_back(fd);
  }
  EXPECT_EQ(server_->connections(), 200u);
  EXPECT_LT(ThreadsOfThisProcess() - before, 10);
  // Each still answers.
  for (int fd : {fds.front(), fds[100], fds.back()}) {
    Send(fd, "y\n");
    EXPECT_EQ(Recv(fd, 3), "ok\n");
  }
  for (int fd : fds) ::close(fd);
}

// A worker held by a long request is replaced, so the other connections keep being served.
TEST_P(SessionServerTest, AHeldWorkerIsReplaced) {
  ConnServerOptions options;
  options.worker_threads = 1;
  Start(options);
  const int held = DialSocket(Loopback(*listener_));
  Send(held, "wait\n");
  entered_.get_future().wait();
  const int other = DialSocket(Loopback(*listener_));
  Send(other, "x\n");
  EXPECT_EQ(Recv(other, 3), "ok\n");
  release_promise_.set_value();
  EXPECT_EQ(Recv(held, 3), "ok\n");
  ::close(held);
  ::close(other);
}

// Connections are spread over the event loops, one loop's thread serving each of them, and a
// connection stays on its loop.
TEST_P(SessionServerTest, ConnectionsSpreadOverTheLoops) {
  ConnServerOptions options;
  options.worker_threads = 4;
  Start(options);
  std::vector<int> fds;
  std::set<std::string> threads;
  for (int i = 0; i < 8; ++i) {
    const int fd = DialSocket(Loopback(*listener_));
    ASSERT_GE(fd, 0);
    Send(fd, "who\n");
    threads.insert(Recv(fd, 17));
    fds.push_back(fd);
  }
  EXPECT_EQ(threads.size(), 4u);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      Send(fds[i], "who\n");
      const std::string first = Recv(fds[i], 17);
      Send(fds[i + 4], "who\n");
      EXPECT_EQ(Recv(fds[i + 4], 17), first) << i;  // placed on the same loop, the fifth after
    }
  }
  for (int fd : fds) ::close(fd);
}

// A parked connection past its deadline is closed; one with a later deadline stays.
TEST_P(SessionServerTest, ParkedPastItsDeadlineIsClosed) {
  ConnServerOptions options;
  options.park_check_interval = 10ms;
  park_for_ = 50ms;
  Start(options);
  const int fd = DialSocket(Loopback(*listener_));
  Send(fd, "x\n");
  EXPECT_EQ(Recv(fd, 3), "ok\n");
  const auto start = Conn::Clock::now();
  EXPECT_TRUE(ClosedByServer(fd));
  EXPECT_GE(Conn::Clock::now() - start, 40ms);
  // A blocking handler's read sees its deadline pass, as on a thread of its own.
  if (!sessions()) {
    EXPECT_TRUE(timed_out_.load());
  }
  ::close(fd);
}

class ParkedServerTest : public ConnServerTest {};
INSTANTIATE_TEST_SUITE_P(Parked, ParkedServerTest, ::testing::Values(Mode::kParked), ModeName);

// A trusted peer's handler goes on on a thread of its own, where its reads block; the others'
// stay parked. A shutdown wakes both kinds while they wait idle.
TEST_P(ParkedServerTest, TrustedPeersGoOnOnThreadsOfTheirOwn) {
  ConnServerOptions options;
  options.worker_threads = 2;
  Start(options);
  const int anonymous = DialSocket(Loopback(*listener_));
  Send(anonymous, "x\n");
  ASSERT_EQ(Recv(anonymous, 3), "ok\n");
  std::vector<int> trusted;
  for (int i = 0; i < 6; ++i) {
    const int fd = DialSocket(Loopback(*listener_));
    Send(fd, "trust\n");
    ASSERT_EQ(Recv(fd, 3), "ok\n");
    trusted.push_back(fd);
  }
  // Each trusted handler answers from a thread of its own, none of them a worker of the pool
  // that serves the anonymous peer (the pool has two, so six cannot share it). The thread that
  // answers is asked, rather than the process's threads counted, which other tests' threads
  // ending meanwhile would make wrong. A handler moves at its first wait after the trust: a line
  // that came before that wait is still answered on the worker, so each is asked twice, and the
  // second round, sent once every handler has answered the first, meets each on its own thread.
  std::set<std::string> own;
  for (int round = 0; round < 2; ++round) {
    own.clear();
    for (int fd : trusted) {
      Send(fd, "who\n");
      own.insert(Recv(fd, 17));
    }
  }
  EXPECT_EQ(own.size(), trusted.size());
  for (int i = 0; i < 4; ++i) {
    Send(anonymous, "who\n");
    EXPECT_FALSE(own.contains(Recv(anonymous, 17)));
  }
  for (int fd : {anonymous, trusted.front(), trusted.back()}) {
    Send(fd, "y\n");
    EXPECT_EQ(Recv(fd, 3), "ok\n");
  }
  EXPECT_OK(server_->Shutdown(Conn::Clock::now() + 1h));
  for (int fd : trusted) {
    EXPECT_TRUE(ClosedByServer(fd));
    ::close(fd);
  }
  EXPECT_TRUE(ClosedByServer(anonymous));
  ::close(anonymous);
}

// A reply to a peer that does not read parks until the peer reads; the worker serves others
// meanwhile.
TEST_P(ParkedServerTest, AWriteToAPeerThatDoesNotReadParks) {
  ConnServerOptions options;
  options.worker_threads = 1;
  Start(options);
  const int slow = DialSocket(Loopback(*listener_));
  Send(slow, "big\n");
  const int other = DialSocket(Loopback(*listener_));
  for (int i = 0; i < 3; ++i) {
    Send(other, "x\n");
    EXPECT_EQ(Recv(other, 3), "ok\n");
  }
  EXPECT_EQ(Recv(slow, kBig), std::string(kBig, 'b'));
  Send(slow, "x\n");
  EXPECT_EQ(Recv(slow, 3), "ok\n");
  ::close(slow);
  ::close(other);
}

}  // namespace
}  // namespace vt::net
