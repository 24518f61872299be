#include "net/conn_server.h"

#include <openssl/crypto.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/cpus.h"
#include "base/dropped.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "net/addr.h"
#include "net/conn_server_state.h"
#include "net/heap_trim.h"
#include "net/log_throttle.h"
#include "net/parked_handler.h"

namespace vt::net {

using namespace internal;  // NOLINT: the state's own types and constants

namespace {

std::shared_ptr<Account> AccountOf(const ConnServerOptions& o) {
  if (o.account) return o.account;
  AccountLimits limits;
  limits.connections = std::max<size_t>(o.max_connections, 1);
  limits.connections_per_address = o.max_connections_per_address;
  limits.handshake = o.handshake_timeout;
  return std::make_shared<Account>(limits);
}

}  // namespace

ConnServer::State::State(ConnServerOptions o)
    : options(std::move(o)), account(AccountOf(options)) {}

ConnServer::State::~State() {
  for (auto& loop : loops) {
    FreeDead(*loop);
    ::close(loop->ep);
  }
  if (wake >= 0) ::close(wake);
}

bool ConnServer::State::ReclaimIdleLocked() {
  if (reclaiming.size() >= kMaxReclaiming) return false;
  Conn* oldest = nullptr;
  for (Conn* conn : conns) {
    if (!(conn->idle() || conn->waiting()) || reclaiming.count(conn) != 0) continue;
    if (oldest == nullptr || (oldest->trusted() && !conn->trusted()) ||
        (oldest->trusted() == conn->trusted() && conn->idle_since() < oldest->idle_since())) {
      oldest = conn;
    }
  }
  if (oldest == nullptr) return false;
  reclaiming.insert(oldest);
  oldest->Interrupt();
  account->CountReclaimed();
  return true;
}

const char* ConnServer::State::AdmitLocked(const std::string& host) {
  if (account->connections() >= std::max<size_t>(account->limits().connections, 1)) {
    (void)ReclaimIdleLocked();  // when none can be closed the account refuses below
  }
  const char* why = nullptr;
  if (!account->TakeConnection(host, reclaiming.size(), &why)) return why;
  ++threads;
  live.Started();
  return nullptr;
}

void ConnServer::State::ReleaseLocked(const std::string& host) {
  account->ReleaseConnection(host);
  --threads;
}

void ConnServer::State::Refuse(std::unique_ptr<Conn> conn, const char* why) {
  conn->SetDeadline(Conn::Clock::now());
  if (options.on_refused) options.on_refused(*conn);
  // Dropping what the peer already sent, without waiting for more, keeps the close from
  // turning into a reset that would destroy the reply.
  conn->LingeringClose(std::chrono::milliseconds(0), 64 << 10);
  uint64_t held = 0;
  if (refusal_log.Allow(LogThrottle::Clock::now(), &held)) {
    base::Logf("{}: refused a connection from {}: {}{}", options.log_tag, conn->remote_addr(), why,
               Suppressed(held));
  }
}

std::string ConnServer::State::Suppressed(uint64_t held) {
  return held == 0 ? std::string() : " (" + std::to_string(held) + " similar lines suppressed)";
}

void ConnServer::State::LogHandshakeError(const Conn& conn, const base::Error& err) {
  // A peer that connects and leaves at once (a port probe) is not worth a line; other
  // failures are logged at a bounded rate, since anyone can cause them.
  uint64_t held = 0;
  if (!conn.Draining() && !base::IsClosed(err) &&
      handshake_log.Allow(LogThrottle::Clock::now(), &held)) {
    base::Logf("{}: TLS handshake error from {}: {}{}", options.log_tag, conn.remote_addr(),
               err.message(), Suppressed(held));
  }
}

bool ConnServer::State::Handshake(Conn& conn) {
  if (!options.tls) return true;
  conn.SetDeadline(Conn::Clock::now() + options.handshake_timeout);
  // A connection still in its handshake has no request in progress: a shutdown may end it.
  bool ready = conn.MarkIdle();
  auto hs = ready ? conn.StartTLS(*options.tls) : base::Status(base::Unavailable("draining"));
  conn.MarkActive();
  if (!hs) {
    ready = false;
    if (base::IsTimeout(hs.error()) || Conn::Clock::now() >= conn.read_deadline()) {
      account->CountExpired(Unit::kHandshake);
    } else {
      LogHandshakeError(conn, hs.error());
    }
  }
  conn.SetDeadline(Conn::kNoDeadline);
  return ready;
}

void ConnServer::State::Finish(std::unique_ptr<Conn> conn) {
  const std::string host = HostOf(conn->remote_addr());
  {
    base::MutexLock lock(mu);
    conns.erase(conn.get());
    reclaiming.erase(conn.get());
  }
  conn.reset();  // closes the socket (and takes it out of the poller)
  live.Ended();
  base::MutexLock lock(mu);
  ReleaseLocked(host);
  slot_freed.notify_all();
  WakeWorkersIfDoneLocked();
  cv.notify_all();
}

void ConnServer::State::WakeWorkersIfDoneLocked() {
  if (threads == 0 && stopping && wake >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
}

void ConnServer::State::Run(std::unique_ptr<Conn> conn) {
  conn->set_drain_flag(&draining);
  if (Handshake(*conn)) Guarded(*conn, [&] { handler(*conn); });
  Finish(std::move(conn));
}

ConnServer::ConnServer(ConnServerOptions options)
    : state_(std::make_shared<State>(std::move(options))) {}

ConnServer::~ConnServer() {
  Close();
  // The sessions' workers and monitor end once every connection has; none outlives the server.
  base::MutexLock lock(state_->mu);
  state_->cv.wait(lock.native(), [&]() VT_REQUIRES(state_->mu) {
    return state_->threads == 0 && state_->alive == 0;
  });
}

base::Status ConnServer::Serve(Listener& listener, Handler handler) {
  return Accept(listener, std::move(handler), nullptr, false);
}

base::Status ConnServer::ServeSessions(Listener& listener, SessionFactory factory) {
  return Accept(listener, nullptr, std::move(factory), false);
}

base::Status ConnServer::ServeParked(Listener& listener, Handler handler) {
  // The sessions use the handler the state keeps, which outlives them.
  const Handler& kept = state_->handler;
  return Accept(
      listener, std::move(handler),
      [&kept](Conn& conn) {
        return std::make_unique<internal::ParkedHandler>(conn, kept, kParkedStackBytes);
      },
      true);
}

base::Status ConnServer::Accept(Listener& listener, Handler handler, SessionFactory factory,
                                bool start_at_once) {
  State& st = *state_;
  const bool sessions = factory != nullptr;
  {
    base::MutexLock lock(st.mu);
    if (st.stopping) return base::Ok();
    if (st.listener != nullptr) return base::FailedPrecondition("server is already serving");
    if (sessions && st.loops.empty()) VT_TRY(st.StartSessions());
    st.listener = &listener;
    st.handler = std::move(handler);
    st.factory = std::move(factory);
    st.start_at_once = start_at_once;
    // Sessions are accepted by the loops; this thread only admits those waiting for room.
    if (sessions) st.WatchListenerLocked(EPOLL_CTL_ADD);
  }
  if (sessions) return st.ServeWaitingRoom();
  auto backoff = std::chrono::milliseconds(5);
  base::Status result;
  for (;;) {
    auto accepted = listener.Accept();
    if (!accepted) {
      if (Listener::IsClosed(accepted.error())) break;
      if (accepted.error().code() == base::ErrorCode::kResourceExhausted) {
        base::Logf("{}: accept error: {}; retrying in {}", st.options.log_tag,
                   accepted.error().message(), base::FormatDuration(backoff));
        const base::Clock& clock = base::RealClock::Get();
        (void)clock.SleepUntil(clock.Monotonic() + backoff, st.stop.get_token());
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
        continue;
      }
      result = std::move(accepted).error();
      break;
    }
    backoff = std::chrono::milliseconds(5);
    std::unique_ptr<Conn> conn = std::move(*accepted);
    Conn* raw = conn.get();
    const std::string host = HostOf(raw->remote_addr());
    const char* refused = nullptr;
    {
      base::MutexLock lock(st.mu);
      if (st.stopping) break;
      refused = st.AdmitLocked(host);
      // At the cap with connections interrupted for room still closing, the newcomer waits a
      // moment for one of their slots rather than being refused while room is on its way.
      const auto until = std::chrono::steady_clock::now() + kReclaimWait;
      while (refused != nullptr && !st.reclaiming.empty() && !st.stopping &&
             st.slot_freed.wait_until(lock.native(), until) == std::cv_status::no_timeout) {
        refused = st.AdmitLocked(host);
      }
      if (refused == nullptr) st.conns.insert(raw);
    }
    if (refused != nullptr) {
      st.Refuse(std::move(conn), refused);
      continue;
    }
    auto started = base::StartDetached(
        st.options.log_tag, [s = state_, c = std::move(conn)]() mutable { s->Run(std::move(c)); });
    if (!started) {
      // The connection went with the lambda that could not start (logged and counted).
      base::MutexLock lock(st.mu);
      st.conns.erase(raw);
      st.ReleaseLocked(host);
    }
  }
  base::MutexLock lock(st.mu);
  st.listener = nullptr;
  return result;
}

base::Status ConnServer::Shutdown(Conn::Deadline deadline) {
  State& st = *state_;
  base::MutexLock lock(st.mu);
  st.draining.store(true);
  st.stopping = true;
  st.stop.request_stop();
  st.WatchListenerLocked(EPOLL_CTL_DEL);
  if (st.listener != nullptr) st.listener->Close();
  st.accept_cv.notify_all();
  for (Conn* conn : st.conns) {
    if (conn->idle()) conn->Interrupt();
  }
  st.WakeWorkersIfDoneLocked();
  st.cv.notify_all();
  if (st.cv.wait_until(lock.native(), deadline,
                       [&]() VT_REQUIRES(st.mu) { return st.threads == 0; }))
    return base::Ok();
  const size_t active = st.threads;
  for (Conn* conn : st.conns) conn->Abort();
  // Handlers use objects of the server's owner, which may go once this returns: an aborted
  // connection fails its next read or write, but a handler busy with work of its own (a backup
  // that runs on the request's thread) ends only when that work does, and is waited for.
  if (!st.cv.wait_for(lock.native(), std::chrono::seconds(1),
                      [&]() VT_REQUIRES(st.mu) { return st.threads == 0; })) {
    base::Logf("{}: shutdown: waiting for {} requests still running", st.options.log_tag,
               st.threads);
    st.cv.wait(lock.native(), [&]() VT_REQUIRES(st.mu) { return st.threads == 0; });
  }
  return base::Unavailable("shutdown: deadline exceeded with " + std::to_string(active) +
                           " connections active");
}

void ConnServer::Close() {
  State& st = *state_;
  base::MutexLock lock(st.mu);
  st.draining.store(true);
  st.stopping = true;
  st.stop.request_stop();
  st.WatchListenerLocked(EPOLL_CTL_DEL);
  if (st.listener != nullptr) st.listener->Close();
  st.accept_cv.notify_all();
  for (Conn* conn : st.conns) conn->Abort();
  st.WakeWorkersIfDoneLocked();
  st.cv.notify_all();
  // Handlers use objects of the server's owner; none may run once Close has returned. Aborted
  // connections fail their next read or write, so the threads end promptly.
  st.cv.wait(lock.native(), [&]() VT_REQUIRES(st.mu) { return st.threads == 0; });
}

bool ConnServer::draining() const { return state_->draining.load(); }

size_t ConnServer::connections() const {
  base::MutexLock lock(state_->mu);
  return state_->threads;
}

Account& ConnServer::account() const { return *state_->account; }

}  // namespace vt::net
