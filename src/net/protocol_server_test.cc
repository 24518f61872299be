#include "net/protocol_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "net/dial.h"
#include "testing/assert_ok.h"

namespace vt::net {
namespace {

using namespace std::chrono_literals;

// What the handlers saw, and a wait for it with a deadline.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;  // handlers blocked in their read
  int ended = 0;    // handlers that returned

  void Add(int* counter) {
    std::lock_guard lock(mu);
    ++*counter;
    cv.notify_all();
  }
  bool WaitFor(int* counter, int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return *counter >= n; });
  }
};

// A client that says whether its connection waits for a request ("i", idle) or is in the middle
// of one ("b", busy); with `kind` 0 it says nothing.
std::unique_ptr<Conn> Client(const ProtocolServer& server, char kind) {
  auto conn = Dial(server.addr(), Conn::Clock::now() + 5s);
  if (!conn) return nullptr;
  if (kind != 0 && !(*conn)->Write(std::string(1, kind))) return nullptr;
  return std::move(*conn);
}

TEST(ProtocolServerTest, ShutsDownInOneOrder) {
  ProtocolServer server(ConnServerOptions{.log_tag = "test"});
  EXPECT_FALSE(server.Probe().has_value());  // not listening yet
  ASSERT_OK(server.Listen("127.0.0.1:0"));
  EXPECT_FALSE(server.Listen("127.0.0.1:0").has_value());
  Events ev;
  ASSERT_OK(server.Start([&](Conn& conn) {
    char kind = 0;
    if (auto n = conn.Read(&kind, 1); !n || *n == 0) return;
    char more;
    if (kind == 'i' && !conn.MarkIdle()) return;
    ev.Add(&ev.waiting);
    (void)conn.Read(&more, 1);  // idle: woken by the shutdown; busy: aborted at the deadline
    ev.Add(&ev.ended);
  }));
  EXPECT_OK(server.Probe());
  auto idle = Client(server, 'i');
  auto busy = Client(server, 'b');
  ASSERT_NE(idle, nullptr);
  ASSERT_NE(busy, nullptr);
  ASSERT_TRUE(ev.WaitFor(&ev.waiting, 2));

  bool listener_closed_before_wake = false;
  int ended_at_wake = -1;
  const std::string addr = server.addr();
  auto st = server.Shutdown(Conn::Clock::now() + 300ms, [&] {
    listener_closed_before_wake = !Dial(addr, Conn::Clock::now() + 5s).has_value();
    std::lock_guard lock(ev.mu);
    ended_at_wake = ev.ended;
  });
  EXPECT_TRUE(listener_closed_before_wake);
  EXPECT_EQ(ended_at_wake, 0);  // nothing was ended before the wake step
  // The busy connection held on to the deadline; Shutdown returned once both had ended.
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrorCode::kUnavailable));
  EXPECT_EQ(ev.ended, 2);
  EXPECT_FALSE(server.listening());
  EXPECT_EQ(server.Probe().error().message(), "not listening");
  // Serving after the shutdown ends at once, and a second shutdown has nothing left to do.
  EXPECT_OK(server.Serve([](Conn&) {}));
  EXPECT_OK(server.Shutdown(Conn::Clock::now()));
}

TEST(ProtocolServerTest, IdleConnectionsEndWithoutWaitingForTheDeadline) {
  ProtocolServer server(ConnServerOptions{.log_tag = "test"});
  ASSERT_OK(server.Listen("127.0.0.1:0"));
  Events ev;
  ASSERT_OK(server.Start([&](Conn& conn) {
    char c;
    ASSERT_TRUE(conn.MarkIdle());
    ev.Add(&ev.waiting);
    (void)conn.Read(&c, 1);
    ev.Add(&ev.ended);
  }));
  auto idle = Client(server, 0);
  ASSERT_NE(idle, nullptr);
  ASSERT_TRUE(ev.WaitFor(&ev.waiting, 1));
  // A deadline far away: only an idle connection that is woken lets Shutdown return now.
  EXPECT_OK(server.Shutdown(Conn::Clock::now() + 1h));
  EXPECT_EQ(ev.ended, 1);
}

}  // namespace
}  // namespace vt::net
