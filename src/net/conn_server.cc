#include "net/conn_server.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "net/addr.h"
#include "net/log_throttle.h"

namespace vt::net {

struct ConnServer::State {
  explicit State(ConnServerOptions o) : options(std::move(o)) {}

  // Interrupts the longest-idle connection to make room for a newcomer. False when none is idle,
  // or when the one interrupted before has not ended yet: the newcomer must then be refused, so
  // the server never holds more than one connection over its cap.
  bool ReclaimIdleLocked() {
    if (reclaimed != nullptr && conns.count(reclaimed) != 0) return false;
    Conn* oldest = nullptr;
    for (Conn* conn : conns) {
      if (conn->idle() && (oldest == nullptr || conn->idle_since() < oldest->idle_since())) {
        oldest = conn;
      }
    }
    reclaimed = oldest;
    if (oldest == nullptr) return false;
    oldest->Interrupt();
    return true;
  }

  // Why `host` may not have another connection now, or null when it may. Counts it when it may.
  const char* AdmitLocked(const std::string& host) {
    const size_t per_address = options.max_connections_per_address;
    auto it = per_host.find(host);
    if (per_address > 0 && it != per_host.end() && it->second >= per_address) {
      return "too many connections from this address";
    }
    if (threads >= std::max<size_t>(options.max_connections, 1) && !ReclaimIdleLocked()) {
      return "too many connections";
    }
    ++per_host[host];
    ++threads;
    return nullptr;
  }

  // Undoes AdmitLocked once the connection's thread has ended (or could not start).
  void ReleaseLocked(const std::string& host) {
    auto it = per_host.find(host);
    if (it != per_host.end() && --it->second == 0) per_host.erase(it);
    --threads;
  }

  void Refuse(std::unique_ptr<Conn> conn, const char* why) {
    conn->SetDeadline(Conn::Clock::now());
    if (options.on_refused) options.on_refused(*conn);
    // Dropping what the peer already sent, without waiting for more, keeps the close from
    // turning into a reset that would destroy the reply.
    conn->LingeringClose(std::chrono::milliseconds(0), 64 << 10);
    uint64_t held = 0;
    if (refusal_log.Allow(LogThrottle::Clock::now(), &held)) {
      base::Logf("{}: refused a connection from {}: {}{}", options.log_tag, conn->remote_addr(),
                 why, Suppressed(held));
    }
  }

  static std::string Suppressed(uint64_t held) {
    return held == 0 ? std::string() : " (" + std::to_string(held) + " similar lines suppressed)";
  }

  void Run(std::unique_ptr<Conn> conn) {
    conn->set_drain_flag(&draining);
    bool ready = true;
    if (options.tls) {
      conn->SetDeadline(Conn::Clock::now() + options.handshake_timeout);
      // A connection still in its handshake has no request in progress: a shutdown may end it.
      ready = conn->MarkIdle();
      auto hs = ready ? conn->StartTLS(*options.tls) : base::Status(base::Unavailable("draining"));
      conn->MarkActive();
      if (!hs) {
        ready = false;
        // A peer that connects and leaves at once (a port probe) is not worth a line; other
        // failures are logged at a bounded rate, since anyone can cause them.
        uint64_t held = 0;
        if (!conn->Draining() && hs.error().message() != "tls handshake: EOF" &&
            handshake_log.Allow(LogThrottle::Clock::now(), &held)) {
          base::Logf("{}: TLS handshake error from {}: {}{}", options.log_tag, conn->remote_addr(),
                     hs.error().message(), Suppressed(held));
        }
      }
      conn->SetDeadline(Conn::kNoDeadline);
    }
    if (ready) {
      try {
        handler(*conn);
      } catch (const std::exception& e) {
        base::Logf("{}: panic serving {}: {}", options.log_tag, conn->remote_addr(), e.what());
      } catch (...) {
        base::Logf("{}: panic serving {}: unknown exception", options.log_tag, conn->remote_addr());
      }
    }
    const std::string host = HostOf(conn->remote_addr());
    {
      std::lock_guard<std::mutex> lock(mu);
      conns.erase(conn.get());
    }
    conn.reset();  // closes the socket
    std::lock_guard<std::mutex> lock(mu);
    ReleaseLocked(host);
    cv.notify_all();
  }

  const ConnServerOptions options;
  Handler handler;  // set once by Serve before the first connection starts
  std::atomic<bool> draining{false};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<Conn*> conns;  // Guarded by mu.
  // Guarded by mu: live connection threads per client host.
  std::unordered_map<std::string, size_t> per_host;
  Conn* reclaimed = nullptr;     // Guarded by mu; the connection interrupted to free a slot.
  size_t threads = 0;            // Guarded by mu.
  bool stopping = false;         // Guarded by mu.
  Listener* listener = nullptr;  // Guarded by mu; set while Serve runs.
  LogThrottle handshake_log;
  LogThrottle refusal_log;
};

ConnServer::ConnServer(ConnServerOptions options)
    : state_(std::make_shared<State>(std::move(options))) {}

ConnServer::~ConnServer() {
  Close();
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->threads == 0; });
}

base::Status ConnServer::Serve(Listener& listener, Handler handler) {
  State& st = *state_;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.stopping) return base::Ok();
    if (st.listener != nullptr) return base::FailedPrecondition("server is already serving");
    st.listener = &listener;
    st.handler = std::move(handler);
  }
  auto backoff = std::chrono::milliseconds(5);
  base::Status result;
  for (;;) {
    auto accepted = listener.Accept();
    if (!accepted) {
      if (Listener::IsClosed(accepted.error())) break;
      if (accepted.error().code() == base::ErrorCode::kResourceExhausted) {
        base::Logf("{}: accept error: {}; retrying in {}", st.options.log_tag,
                   accepted.error().message(), base::FormatDuration(backoff));
        std::unique_lock<std::mutex> lock(st.mu);
        st.cv.wait_for(lock, backoff, [&] { return st.stopping; });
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
      std::lock_guard<std::mutex> lock(st.mu);
      if (st.stopping) break;
      refused = st.AdmitLocked(host);
      if (refused == nullptr) st.conns.insert(raw);
    }
    if (refused != nullptr) {
      st.Refuse(std::move(conn), refused);
      continue;
    }
    try {
      std::thread([s = state_, c = std::move(conn)]() mutable { s->Run(std::move(c)); }).detach();
    } catch (const std::system_error& e) {
      // The connection went with the lambda that could not start.
      base::Logf("{}: cannot start a connection thread: {}", st.options.log_tag, e.what());
      std::lock_guard<std::mutex> lock(st.mu);
      st.conns.erase(raw);
      st.ReleaseLocked(host);
    }
  }
  std::lock_guard<std::mutex> lock(st.mu);
  st.listener = nullptr;
  return result;
}

base::Status ConnServer::Shutdown(Conn::Deadline deadline) {
  State& st = *state_;
  std::unique_lock<std::mutex> lock(st.mu);
  st.draining.store(true);
  st.stopping = true;
  if (st.listener != nullptr) st.listener->Close();
  for (Conn* conn : st.conns) {
    if (conn->idle()) conn->Interrupt();
  }
  st.cv.notify_all();
  if (st.cv.wait_until(lock, deadline, [&] { return st.threads == 0; })) return base::Ok();
  for (Conn* conn : st.conns) conn->Abort();
  return base::Unavailable("shutdown: deadline exceeded with " + std::to_string(st.threads) +
                           " connections active");
}

void ConnServer::Close() {
  State& st = *state_;
  std::unique_lock<std::mutex> lock(st.mu);
  st.draining.store(true);
  st.stopping = true;
  if (st.listener != nullptr) st.listener->Close();
  for (Conn* conn : st.conns) conn->Abort();
  st.cv.notify_all();
  // Handlers use objects of the server's owner; none may run once Close has returned. Aborted
  // connections fail their next read or write, so the threads end promptly.
  st.cv.wait(lock, [&] { return st.threads == 0; });
}

bool ConnServer::draining() const { return state_->draining.load(); }

size_t ConnServer::connections() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->threads;
}

}  // namespace vt::net
