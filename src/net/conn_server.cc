#include "net/conn_server.h"

#include <openssl/crypto.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/clock.h"
#include "base/dropped.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "net/addr.h"
#include "net/heap_trim.h"
#include "net/log_throttle.h"
#include "net/parked_handler.h"

namespace vt::net {

namespace {

// A session's connection while the server holds it.
struct Entry {
  std::unique_ptr<Conn> conn;
  std::unique_ptr<Session> session;  // made at the first input, after the TLS handshake
  std::atomic<bool> parked{false};
  // Held by the worker that parks it for its poller call: the connection may already be served
  // elsewhere meanwhile, but is not closed (nor the entry freed) until that call has returned.
  std::mutex arming;
  std::atomic<Conn::Clock::rep> deadline{0};  // while parked
  Conn::Deadline first_deadline{};            // of the handshake, or of the first input
};

constexpr uint32_t kParkEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
constexpr uint32_t kParkWriteEvents = EPOLLOUT | EPOLLRDHUP | EPOLLONESHOT;
// Connections closed to make room that may not have ended yet: the server holds at most this
// many over the node-wide cap.
constexpr size_t kMaxReclaiming = 64;
// How long a newcomer at the cap waits for an interrupted connection to give its slot back.
constexpr auto kReclaimWait = std::chrono::milliseconds(500);
// The stack of a parked handler's fiber: as much as a thread's, since a trusted peer's session
// goes on on it. Mapped, so only the pages the handler touches take memory.
constexpr size_t kParkedStackBytes = 8 << 20;

std::shared_ptr<Account> AccountOf(const ConnServerOptions& o) {
  if (o.account) return o.account;
  AccountLimits limits;
  limits.connections = std::max<size_t>(o.max_connections, 1);
  limits.connections_per_address = o.max_connections_per_address;
  limits.handshake = o.handshake_timeout;
  return std::make_shared<Account>(limits);
}

}  // namespace

struct ConnServer::State : std::enable_shared_from_this<ConnServer::State> {
  explicit State(ConnServerOptions o) : options(std::move(o)), account(AccountOf(options)) {}
  ~State() {
    if (ep >= 0) ::close(ep);
    if (wake >= 0) ::close(wake);
  }

  // Interrupts the longest-idle connection to make room for a newcomer: an anonymous one
  // before a trusted one. A parked session (one waiting for its handshake, its head or its next
  // request, or an anonymous one waiting for its body) counts as idle. False when none is idle, or
  // when too many interrupted before have not ended yet: the newcomer must then be refused, so the
  // server never holds more than kMaxReclaiming connections over the cap.
  bool ReclaimIdleLocked() VT_REQUIRES(mu) {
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

  // Why `host` may not have another connection now, or null when it may. Charges it when it may.
  const char* AdmitLocked(const std::string& host) VT_REQUIRES(mu) {
    if (account->connections() >= std::max<size_t>(account->limits().connections, 1)) {
      (void)ReclaimIdleLocked();  // when none can be closed the account refuses below
    }
    const char* why = nullptr;
    if (!account->TakeConnection(host, reclaiming.size(), &why)) return why;
    ++threads;
    live.Started();
    return nullptr;
  }

  // Undoes AdmitLocked once the connection's thread has ended (or could not start).
  void ReleaseLocked(const std::string& host) VT_REQUIRES(mu) {
    account->ReleaseConnection(host);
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

  void LogHandshakeError(const Conn& conn, const base::Error& err) {
    // A peer that connects and leaves at once (a port probe) is not worth a line; other
    // failures are logged at a bounded rate, since anyone can cause them.
    uint64_t held = 0;
    if (!conn.Draining() && !base::IsClosed(err) &&
        handshake_log.Allow(LogThrottle::Clock::now(), &held)) {
      base::Logf("{}: TLS handshake error from {}: {}{}", options.log_tag, conn.remote_addr(),
                 err.message(), Suppressed(held));
    }
  }

  // Runs the TLS handshake of implicit TLS; false when the connection must end.
  bool Handshake(Conn& conn) {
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

  template <typename F>
  void Guarded(Conn& conn, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      base::Logf("{}: failure serving {}: {}", options.log_tag, conn.remote_addr(), e.what());
    } catch (...) {
      base::Logf("{}: failure serving {}: unknown exception", options.log_tag, conn.remote_addr());
    }
  }

  // Forgets a connection that has ended and closes it.
  void Finish(std::unique_ptr<Conn> conn) {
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

  // Once the server has stopped and every connection has ended, the workers may go.
  void WakeWorkersIfDoneLocked() VT_REQUIRES(mu) {
    if (threads == 0 && stopping && wake >= 0) {
      const uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    }
  }

  void Run(std::unique_ptr<Conn> conn) {
    conn->set_drain_flag(&draining);
    if (Handshake(*conn)) Guarded(*conn, [&] { handler(*conn); });
    Finish(std::move(conn));
  }

  // --- Sessions ---

  // Sets up the poller and the deadline checker before the first session connection.
  base::Status StartSessions() {
    ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return base::Internal(std::string("epoll_create1: ") + std::strerror(errno));
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return base::Internal(std::string("eventfd: ") + std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered and never read: once set it wakes every worker
    ev.data.ptr = nullptr;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
      return base::Internal(std::string("epoll_ctl: ") + std::strerror(errno));
    }
    return base::Ok();
  }

  // Parks `e` until input arrives or `deadline`; false when the poller refused it. `op` is
  // EPOLL_CTL_ADD for a new connection, EPOLL_CTL_MOD for one the poller already knows.
  bool Park(Entry* e, Conn::Deadline deadline, int op, uint32_t events = kParkEvents) {
    const int fd = e->conn->native_handle();
    e->deadline.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = e;
    bool armed = false;
    {
      std::lock_guard<std::mutex> lock(e->arming);
      // The hand-over: from here on another worker may already be serving `e`; it ends it (End)
      // only once this call has returned.
      e->parked.store(true, std::memory_order_release);
      armed = ::epoll_ctl(ep, op, fd, &ev) == 0;
    }
    if (armed) return true;
    e->parked.store(false);
    return false;
  }

  // A new connection: counted, and parked until its first bytes.
  void Adopt(std::unique_ptr<Conn> conn) {
    conn->set_drain_flag(&draining);
    auto* e = new Entry;
    e->conn = std::move(conn);
    {
      base::MutexLock lock(mu);
      entries.insert(e);
      if (workers == 0) SpawnWorkerLocked();
      if (!checker_started) {
        checker_started = true;
        StartThreadLocked([this] { CheckDeadlines(); });
      }
    }
    // Until its handshake is done a TLS peer has the handshake's deadline; a plain one has
    // that of its first input.
    e->first_deadline = Conn::Clock::now() +
                        std::chrono::duration_cast<Conn::Clock::duration>(
                            options.tls ? options.handshake_timeout : options.first_input_timeout);
    // A handler that starts at once (it greets first) waits for a worker only: the new socket
    // is ready for writing.
    const uint32_t events = start_at_once && !options.tls ? kParkWriteEvents : kParkEvents;
    if (!e->conn->MarkIdle() || !Park(e, e->first_deadline, EPOLL_CTL_ADD, events)) End(e);
  }

  // One step of the TLS handshake of a parked session: true once done; false when the
  // connection was parked again (it waits for its peer) or ended.
  bool StepHandshake(Entry* e) {
    Conn& conn = *e->conn;
    if (conn.tls_ready()) return true;
    auto step = conn.StepTLS(*options.tls);
    if (step && *step) return true;
    if (Conn::Clock::now() >= e->first_deadline) {
      account->CountExpired(Unit::kHandshake);
    } else if (step) {
      if (conn.MarkIdle() && Park(e, e->first_deadline, EPOLL_CTL_MOD,
                                  conn.handshake_wants_write() ? kParkWriteEvents : kParkEvents)) {
        return false;
      }
    } else {
      LogHandshakeError(conn, step.error());
    }
    End(e);
    return false;
  }

  // Ends a session's connection.
  void End(Entry* e) {
    // A worker that has just parked it may still be in its poller call on the socket (its
    // event woke this worker first): the socket and the entry outlive that call.
    { std::lock_guard<std::mutex> lock(e->arming); }
    e->session.reset();
    {
      base::MutexLock lock(mu);
      entries.erase(e);  // before the connection goes: the deadline checker reads it
    }
    std::unique_ptr<Conn> conn = std::move(e->conn);
    delete e;
    Finish(std::move(conn));
  }

  // Marks a session about to be parked as the wait it is in: a signed-in unit in progress is
  // neither idle nor reclaimable, an anonymous one only reclaimable, and a session between units
  // idle. False when the server drains and the session has nothing in progress: end it.
  static bool Parkable(const Session& session, Conn& conn) {
    if (session.busy()) return true;
    if (session.in_progress()) {
      conn.MarkWaiting();
      return true;
    }
    return conn.MarkIdle();
  }

  // Serves one ready session, then parks it again or ends it.
  void Resume(Entry* e, std::atomic<bool>* hold_flag) {
    // Acquires what the worker that parked it wrote (the session's and the TLS state): the
    // poller's hand-over orders it in the kernel, but not for the language's memory model.
    e->parked.exchange(false, std::memory_order_acq_rel);
    Conn& conn = *e->conn;
    conn.MarkActive();
    if (e->session == nullptr) {
      if (options.tls && !StepHandshake(e)) return;
      // A plain peer's first input, or the end of a connection that never sent any.
      if (!options.tls && !start_at_once && Conn::Clock::now() >= e->first_deadline &&
          !conn.HasPendingInput()) {
        account->CountExpired(Unit::kHead);
        End(e);
        return;
      }
    }
    std::optional<Conn::Deadline> next;
    conn.set_hold_flag(hold_flag);
    Guarded(conn, [&] {
      if (e->session == nullptr) {
        e->session = factory(conn);
        if (e->session == nullptr) return;
      }
      next = e->session->Serve();
    });
    conn.set_hold_flag(nullptr);
    if (next && e->session->wants_thread()) return GiveThread(e);
    if (next && Parkable(*e->session, conn) &&
        Park(e, *next, EPOLL_CTL_MOD, e->session->wants_write() ? kParkWriteEvents : kParkEvents)) {
      return;
    }
    End(e);
  }

  // Serves a session to its end on a thread of its own, or on this worker when no thread can
  // be had (the monitor then adds a worker for the others).
  void GiveThread(Entry* e) {
    auto serve = [this, e] {
      // On a thread of its own the session runs to its end: Serve returns no deadline. One that
      // asks to wait anyway is ended all the same, which loses its peer's session: say so.
      Guarded(*e->conn, [&] {
        if (e->session->Serve()) {
          base::DropError(options.log_tag + " session on its own thread",
                          base::Internal("asked to wait; the connection is closed"));
        }
      });
      End(e);
    };
    {
      base::MutexLock lock(mu);
      if (StartThreadLocked(serve)) return;
    }
    serve();
  }

  // Starts a helper thread of the sessions, counted in `alive` until it has ended; it keeps the
  // state alive. False when no thread could be had.
  bool StartThreadLocked(std::function<void()> f) VT_REQUIRES(mu) {
    ++alive;
    auto started =
        base::StartDetached(options.log_tag, [self = shared_from_this(), f = std::move(f)] {
          f();
          self->ThreadEnded();
        });
    if (!started) --alive;  // logged and counted by StartDetached
    return started.has_value();
  }

  // The last step of a helper thread. It gives back what the TLS library keeps per thread
  // first, since nothing else would once the process exits with the thread still there.
  void ThreadEnded() {
    OPENSSL_thread_stop();
    base::MutexLock lock(mu);
    --alive;
    cv.notify_all();
  }

  // A worker's mark for the monitor: when it took the session it is serving (0 while waiting).
  struct WorkerSlot {
    std::atomic<Conn::Clock::rep> busy_since{0};
    std::atomic<bool> holding{false};  // the unit served said it holds the worker for long
  };

  void SpawnWorkerLocked() VT_REQUIRES(mu) {
    auto slot = std::make_shared<WorkerSlot>();
    ++workers;
    slots.insert(slot.get());
    if (!StartThreadLocked([this, slot] { Work(*slot); })) {
      --workers;
      slots.erase(slot.get());
    }
  }

  // A worker: waits on the poller and serves what is ready. There are about as many workers as
  // CPUs: the one that takes an event starts another when it was the last one waiting and the
  // pool is below that size, and the monitor (CheckDeadlines) adds one for each worker held up
  // by a long request (an event stream, a slow upload), so the others keep their pace. Extra
  // workers end after a quiet spell; all end once the server has stopped and every connection
  // has ended.
  void Work(WorkerSlot& slot) {
    for (;;) {
      epoll_event ev{};
      idle_workers.fetch_add(1);
      const int n = ::epoll_wait(ep, &ev, 1, 5000);
      const int still_idle = idle_workers.fetch_sub(1) - 1;
      if (n < 0 && errno != EINTR) {
        base::Logf("{}: epoll_wait: {}", options.log_tag, std::strerror(errno));
      }
      if (n <= 0 || ev.data.ptr == nullptr) {
        base::MutexLock lock(mu);
        const bool done = stopping && threads == 0;
        if (done || (n == 0 && workers > pool_size)) {
          --workers;
          slots.erase(&slot);
          return;
        }
        continue;
      }
      if (still_idle == 0) {
        base::MutexLock lock(mu);
        if (workers < pool_size) SpawnWorkerLocked();
      }
      slot.busy_since.store(Conn::Clock::now().time_since_epoch().count(),
                            std::memory_order_relaxed);
      Resume(static_cast<Entry*>(ev.data.ptr), &slot.holding);
      slot.busy_since.store(0, std::memory_order_relaxed);
      slot.holding.store(false, std::memory_order_relaxed);
    }
  }

  // Adds workers while long requests hold so many that fewer than pool_size are free.
  void TopUpWorkersLocked() VT_REQUIRES(mu) {
    if (idle_workers.load() > 0) return;
    const auto now = Conn::Clock::now();
    const auto marked_since = (now - kMarkedHeldAfter).time_since_epoch().count();
    const auto held_since = (now - kHeldAfter).time_since_epoch().count();
    size_t held = 0;
    for (WorkerSlot* w : slots) {
      const auto since = w->busy_since.load(std::memory_order_relaxed);
      if (since == 0) continue;
      if (since < held_since ||
          (since < marked_since && w->holding.load(std::memory_order_relaxed))) {
        ++held;
      }
    }
    while (workers < pool_size + held && workers <= threads) SpawnWorkerLocked();
  }

  // The monitor: interrupts parked connections past their deadlines, so a worker sees them end,
  // and tops up the workers.
  void CheckDeadlines() {
    base::MutexLock lock(mu);
    auto next_deadline_check = Conn::Clock::now();
    for (;;) {
      // Held-up workers are looked for often only while some worker is busy.
      const bool busy = static_cast<size_t>(idle_workers.load()) < workers;
      const auto wait =
          busy ? std::min<Conn::Clock::duration>(kMarkedHeldAfter, options.park_check_interval)
               : options.park_check_interval;
      cv.wait_for(lock.native(), wait, [&]() VT_REQUIRES(mu) { return stopping && threads == 0; });
      if (stopping && threads == 0) return;
      TopUpWorkersLocked();
      const auto now = Conn::Clock::now();
      if (now < next_deadline_check) continue;
      next_deadline_check = now + options.park_check_interval;
      const auto now_rep = now.time_since_epoch().count();
      for (Entry* e : entries) {
        if (e->parked.load(std::memory_order_acquire) &&
            e->deadline.load(std::memory_order_relaxed) <= now_rep) {
          e->conn->Interrupt();
        }
      }
    }
  }

  // A worker serving one unit this long counts as held up; one whose unit said it holds the
  // worker (a stream, a slow body) sooner. A short request slowed by a busy CPU is no reason
  // for another thread, which would only add to the contention.
  static constexpr auto kHeldAfter = std::chrono::milliseconds(250);
  static constexpr auto kMarkedHeldAfter = std::chrono::milliseconds(20);

  const ConnServerOptions options;
  const std::shared_ptr<Account> account;
  LiveCount live;              // trims the heap once a crowd of connections has gone
  Handler handler;             // set once by Serve before the first connection starts
  SessionFactory factory;      // set once by ServeSessions before the first connection starts
  bool start_at_once = false;  // set with `factory`: sessions start before their first input
  int ep = -1;                 // the poller of parked sessions
  int wake = -1;               // an eventfd in the poller, set when the workers may end
  std::atomic<bool> draining{false};
  std::stop_source stop;  // requested with `stopping`: ends the accept loop's back-off
  mutable base::Mutex mu;
  std::condition_variable cv;
  std::unordered_set<Conn*> conns VT_GUARDED_BY(mu);
  std::unordered_set<Entry*> entries VT_GUARDED_BY(mu);  // The sessions' connections.
  size_t workers VT_GUARDED_BY(mu) = 0;                  // Session worker threads.
  size_t alive VT_GUARDED_BY(mu) = 0;                    // Workers and monitor not yet ended.
  bool checker_started VT_GUARDED_BY(mu) = false;
  std::atomic<int> idle_workers{0};                         // workers waiting on the poller
  std::unordered_set<WorkerSlot*> slots VT_GUARDED_BY(mu);  // The workers' marks.
  const size_t pool_size = options.worker_threads > 0
                               ? options.worker_threads
                               : std::max<size_t>(2, std::thread::hardware_concurrency());
  // The connections interrupted to make room that have not ended yet, and the signal that one
  // has ended and given its slot back.
  std::unordered_set<Conn*> reclaiming VT_GUARDED_BY(mu);
  std::condition_variable slot_freed;
  size_t threads VT_GUARDED_BY(mu) = 0;
  bool stopping VT_GUARDED_BY(mu) = false;
  Listener* listener VT_GUARDED_BY(mu) = nullptr;  // Set while Serve runs.
  LogThrottle handshake_log;
  LogThrottle refusal_log;
};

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
    if (sessions && st.ep < 0) VT_TRY(st.StartSessions());
    st.listener = &listener;
    st.handler = std::move(handler);
    st.factory = std::move(factory);
    st.start_at_once = start_at_once;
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
    if (sessions) {
      st.Adopt(std::move(conn));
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
  if (st.listener != nullptr) st.listener->Close();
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
  if (st.listener != nullptr) st.listener->Close();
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
