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
#include "net/heap_trim.h"
#include "net/log_throttle.h"
#include "net/parked_handler.h"

namespace vt::net {

namespace {

struct Loop;

// A session's connection while the server holds it: it lives on one loop. Served by one thread at
// a time: the loop's owner, or a thread the session was given. Freed by the loop's owner between
// two waits, once ended, since a wait's batch of events may still name it.
struct Entry {
  enum class Stage { kServing, kParked, kEnded };
  std::unique_ptr<Conn> conn;
  std::unique_ptr<Session> session;  // made at the first input, after the TLS handshake
  Loop* loop = nullptr;
  // Guards the stage and the registration with the loop's poller: the hand-over between a thread
  // that parks the connection and the one that takes its next event.
  std::mutex mu;
  Stage stage = Stage::kServing;
  uint32_t events = 0;  // what the poller watches for; 0: not registered
  // For the deadline checker: whether it is parked, for writing, and until when.
  std::atomic<bool> parked{false};
  std::atomic<bool> parked_to_write{false};
  std::atomic<Conn::Clock::rep> deadline{0};
  Conn::Deadline first_deadline{};  // of the handshake, or of the first input
};

// The mark of a loop's owner thread for the monitor: when it took the unit it serves (0 while
// waiting, kHandedOff once another thread owns the loop), and whether the unit said it holds
// the thread for long. `go` starts a successor: 1 to run the loop, 2 to end unused.
struct OwnerSlot {
  static constexpr Conn::Clock::rep kHandedOff = -1;
  std::atomic<Conn::Clock::rep> busy_since{0};
  std::atomic<bool> holding{false};
  std::atomic<int> go{0};
};

// One event loop: its own poller and its own connections, served by one owner thread at a time.
struct Loop {
  int ep = -1;
  std::atomic<size_t> conns{0};  // connections placed on it, for spreading new ones
  std::mutex dead_mu;
  std::vector<Entry*> dead;  // ended entries, freed by the owner. Guarded by dead_mu.
};

// Level-triggered: a connection stays registered while it is served on its loop, so a request
// costs no poller call. A parked writer does not watch for the peer's half-close, which would
// wake it over and over; the deadline checker aborts it at its deadline instead.
constexpr uint32_t kParkEvents = EPOLLIN | EPOLLRDHUP;
constexpr uint32_t kParkWriteEvents = EPOLLOUT;
constexpr size_t kLoopEvents = 64;
// How many connections a loop accepts at one event before it serves its others.
constexpr size_t kAcceptBatch = 16;
// The listening socket's mark among a loop's events (the drain eventfd's is null).
char listener_mark;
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
    for (auto& loop : loops) {
      FreeDead(*loop);
      ::close(loop->ep);
    }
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
  //
  // One event loop per usable CPU, each with its own poller and its own connections: a
  // connection is placed on the loop with the fewest when it is accepted and stays there. Every
  // loop watches the listening socket too (exclusively, so one is woken a connection), and the
  // one woken accepts. A loop's owner thread serves its ready connections one after another,
  // many events a wait; a unit that holds it long (a slow handler, a stream, a body from a slow
  // peer) gets the loop taken from it by a new owner that the monitor starts, so the loop's
  // other connections go on; the held thread finishes its unit, parks its connection back on
  // the loop and ends.

  // Sets up the loops, their owners and the monitor before the first session connection.
  base::Status StartSessions() VT_REQUIRES(mu) {
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return base::Internal(std::string("eventfd: ") + std::strerror(errno));
    for (size_t i = 0; i < loop_count; ++i) {
      auto loop = std::make_unique<Loop>();
      loop->ep = ::epoll_create1(EPOLL_CLOEXEC);
      if (loop->ep < 0)
        return base::Internal(std::string("epoll_create1: ") + std::strerror(errno));
      epoll_event ev{};
      ev.events = EPOLLIN;  // level-triggered and never read: once set it wakes every loop
      ev.data.ptr = nullptr;
      if (::epoll_ctl(loop->ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
        return base::Internal(std::string("epoll_ctl: ") + std::strerror(errno));
      }
      loops.push_back(std::move(loop));
    }
    for (auto& loop : loops) {
      auto slot = std::make_shared<OwnerSlot>();
      owners[loop.get()] = slot;
      if (!StartThreadLocked([this, l = loop.get(), slot] { RunLoop(*l, *slot); })) {
        return base::Internal("cannot start the event loops");
      }
    }
    StartThreadLocked([this] { CheckDeadlines(); });
    return base::Ok();
  }

  // Adds the listening socket to every loop's poller, or takes it out (op EPOLL_CTL_DEL).
  void WatchListenerLocked(int op) VT_REQUIRES(mu) {
    if (listener == nullptr) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &listener_mark;
    const int fd = listener->native_handle();
    for (auto& loop : loops) {
      // A kernel without exclusive wake-ups wakes every loop a connection; one accepts it.
      if (::epoll_ctl(loop->ep, op, fd, &ev) != 0 && op == EPOLL_CTL_ADD && errno == EINVAL) {
        ev.events = EPOLLIN;
        (void)::epoll_ctl(loop->ep, op, fd, &ev);
      }
    }
  }

  // Parks `e` on its loop until it is ready for `events` or `deadline`; false when the poller
  // refused it. From here on the loop's owner may serve it.
  bool Park(Entry* e, Conn::Deadline deadline, uint32_t events = kParkEvents) {
    const int fd = e->conn->native_handle();
    e->deadline.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
    e->parked_to_write.store((events & EPOLLOUT) != 0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(e->mu);
    if (e->events != events) {
      epoll_event ev{};
      ev.events = events;
      ev.data.ptr = e;
      if (::epoll_ctl(e->loop->ep, e->events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0) {
        return false;
      }
      e->events = events;
    }
    e->stage = Entry::Stage::kParked;
    e->parked.store(true, std::memory_order_release);
    return true;
  }

  // Takes a ready entry off the poller for serving; false when it is served elsewhere (by a
  // thread whose loop was handed on: it stops being watched until that thread parks it again)
  // or has ended.
  static bool Take(Entry* e) {
    std::lock_guard<std::mutex> lock(e->mu);
    if (e->stage == Entry::Stage::kParked) {
      e->stage = Entry::Stage::kServing;
      e->parked.store(false, std::memory_order_relaxed);
      return true;
    }
    if (e->stage == Entry::Stage::kServing) Unwatch(e);
    return false;
  }

  // Takes a served entry out of its poller. Called with e->mu held.
  static void Unwatch(Entry* e) {
    if (e->events == 0) return;
    (void)::epoll_ctl(e->loop->ep, EPOLL_CTL_DEL, e->conn->native_handle(), nullptr);
    e->events = 0;
  }

  // The loop with the fewest connections.
  Loop* PlaceLocked() VT_REQUIRES(mu) {
    Loop* best = loops.front().get();
    for (auto& loop : loops) {
      if (loop->conns.load(std::memory_order_relaxed) < best->conns.load(std::memory_order_relaxed))
        best = loop.get();
    }
    return best;
  }

  // A new connection, admitted: placed on a loop and parked until its first bytes.
  void Adopt(std::unique_ptr<Conn> conn) {
    conn->set_drain_flag(&draining);
    auto* e = new Entry;
    e->conn = std::move(conn);
    {
      base::MutexLock lock(mu);
      entries.insert(e);
      e->loop = PlaceLocked();
    }
    e->loop->conns.fetch_add(1, std::memory_order_relaxed);
    // Until its handshake is done a TLS peer has the handshake's deadline; a plain one has
    // that of its first input.
    e->first_deadline = Conn::Clock::now() +
                        std::chrono::duration_cast<Conn::Clock::duration>(
                            options.tls ? options.handshake_timeout : options.first_input_timeout);
    // A handler that starts at once (it greets first) waits for a worker only: the new socket
    // is ready for writing.
    const uint32_t events = start_at_once && !options.tls ? kParkWriteEvents : kParkEvents;
    if (!e->conn->MarkIdle() || !Park(e, e->first_deadline, events)) End(e);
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
      if (conn.MarkIdle() && Park(e, e->first_deadline,
                                  conn.handshake_wants_write() ? kParkWriteEvents : kParkEvents)) {
        return false;
      }
    } else {
      LogHandshakeError(conn, step.error());
    }
    End(e);
    return false;
  }

  // Ends a session's connection; called by the thread serving it.
  void End(Entry* e) {
    {
      std::lock_guard<std::mutex> lock(e->mu);
      e->stage = Entry::Stage::kEnded;
      // Taken out of the poller here, not by the close: a child process forked meanwhile may
      // hold the socket open, and the poller would go on reporting it.
      Unwatch(e);
    }
    e->session.reset();
    {
      base::MutexLock lock(mu);
      entries.erase(e);  // before the connection goes: the deadline checker reads it
    }
    Loop* loop = e->loop;
    Finish(std::move(e->conn));
    loop->conns.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(loop->dead_mu);
    loop->dead.push_back(e);
  }

  // Frees the loop's ended entries; only its owner, between two waits.
  static void FreeDead(Loop& loop) {
    std::vector<Entry*> dead;
    {
      std::lock_guard<std::mutex> lock(loop.dead_mu);
      if (loop.dead.empty()) return;
      dead.swap(loop.dead);
    }
    for (Entry* e : dead) delete e;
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
        Park(e, *next, e->session->wants_write() ? kParkWriteEvents : kParkEvents)) {
      return;
    }
    End(e);
  }

  // Serves a session to its end on a thread of its own, where its waits block, or on this
  // thread when no thread can be had (the monitor then hands the loop on).
  void GiveThread(Entry* e) {
    {
      std::lock_guard<std::mutex> lock(e->mu);
      Unwatch(e);
    }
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

  // A loop's owner: waits on its poller and serves what is ready, until the loop is handed on
  // (it then ends once its unit is done) or the server has stopped and every connection ended.
  void RunLoop(Loop& loop, OwnerSlot& slot) {
    epoll_event events[kLoopEvents];
    for (;;) {
      FreeDead(loop);
      const int n = ::epoll_wait(loop.ep, events, kLoopEvents, 5000);
      if (n < 0 && errno != EINTR) {
        base::Logf("{}: epoll_wait: {}", options.log_tag, std::strerror(errno));
      }
      for (int i = 0; i < n; ++i) {
        void* const mark = events[i].data.ptr;
        if (mark == nullptr) {
          base::MutexLock lock(mu);
          if (stopping && threads == 0) {
            FreeDead(loop);
            return;
          }
          continue;
        }
        if (mark == &listener_mark) {
          AcceptReady();
          continue;
        }
        auto* e = static_cast<Entry*>(mark);
        if (!Take(e)) continue;
        slot.busy_since.store(Conn::Clock::now().time_since_epoch().count(),
                              std::memory_order_relaxed);
        Resume(e, &slot.holding);
        // The entries left in this batch belong to the new owner once the loop was handed on.
        if (slot.busy_since.exchange(0) == OwnerSlot::kHandedOff) return;
        slot.holding.store(false, std::memory_order_relaxed);
      }
    }
  }

  // Accepts the connections waiting on the listener (some of them: the loop's others wait),
  // admits them and places them on the loops.
  void AcceptReady() {
    std::vector<std::unique_ptr<Conn>> admitted;
    std::vector<std::pair<std::unique_ptr<Conn>, const char*>> refused;
    {
      base::MutexLock lock(mu);
      for (size_t i = 0; i < kAcceptBatch && listener != nullptr && !stopping && !accept_paused;
           ++i) {
        auto accepted = listener->AcceptNow();
        if (!accepted) {
          if (accepted.error().code() == base::ErrorCode::kResourceExhausted) {
            // Out of descriptors or memory: the listener stays ready, so it is taken out of
            // the loops while the accept thread backs off.
            base::Logf("{}: accept error: {}; backing off", options.log_tag,
                       accepted.error().message());
            WatchListenerLocked(EPOLL_CTL_DEL);
            accept_paused = true;
          } else if (!listener->closed()) {
            accept_error = std::move(accepted).error();
            WatchListenerLocked(EPOLL_CTL_DEL);
            accept_paused = true;
          }
          accept_cv.notify_all();
          break;
        }
        if (*accepted == nullptr) break;
        std::unique_ptr<Conn> conn = std::move(*accepted);
        const char* why = AdmitLocked(HostOf(conn->remote_addr()));
        if (why == nullptr) {
          conns.insert(conn.get());
          admitted.push_back(std::move(conn));
        } else if (!reclaiming.empty() && waiting_room.size() < kMaxReclaiming) {
          // Room is on its way: the accept thread waits a moment for it on the newcomer's behalf.
          waiting_room.push_back(
              {std::move(conn), std::chrono::steady_clock::now() + kReclaimWait});
          accept_cv.notify_all();
        } else {
          refused.emplace_back(std::move(conn), why);
        }
      }
    }
    for (auto& [conn, why] : refused) Refuse(std::move(conn), why);
    for (auto& conn : admitted) Adopt(std::move(conn));
  }

  // Hands each loop whose owner is held up to a new owner.
  void HandOffHeldLocked() VT_REQUIRES(mu) {
    const auto now = Conn::Clock::now();
    const auto marked_since = (now - kMarkedHeldAfter).time_since_epoch().count();
    const auto held_since = (now - kHeldAfter).time_since_epoch().count();
    for (auto& loop : loops) {
      std::shared_ptr<OwnerSlot>& owner = owners[loop.get()];
      auto since = owner->busy_since.load(std::memory_order_relaxed);
      if (since <= 0) continue;
      if (!(since < held_since ||
            (since < marked_since && owner->holding.load(std::memory_order_relaxed)))) {
        continue;
      }
      auto next = std::make_shared<OwnerSlot>();
      if (!StartThreadLocked([this, l = loop.get(), next] {
            next->go.wait(0);
            if (next->go.load() == 1) RunLoop(*l, *next);
          })) {
        continue;  // the held owner keeps the loop
      }
      // The owner may have finished its unit meanwhile: then it keeps the loop.
      const bool taken = owner->busy_since.compare_exchange_strong(since, OwnerSlot::kHandedOff);
      next->go.store(taken ? 1 : 2);
      next->go.notify_one();
      if (taken) owner = std::move(next);
    }
  }

  bool AnyOwnerBusyLocked() VT_REQUIRES(mu) {
    for (auto& [loop, owner] : owners) {
      if (owner->busy_since.load(std::memory_order_relaxed) > 0) return true;
    }
    return false;
  }

  // The monitor: interrupts parked connections past their deadlines, so their loops see them
  // end, and hands held-up loops on.
  void CheckDeadlines() {
    base::MutexLock lock(mu);
    auto next_deadline_check = Conn::Clock::now();
    for (;;) {
      // Held-up owners are looked for often only while some owner is busy.
      const auto wait = AnyOwnerBusyLocked() ? std::min<Conn::Clock::duration>(
                                                   kMarkedHeldAfter, options.park_check_interval)
                                             : options.park_check_interval;
      cv.wait_for(lock.native(), wait, [&]() VT_REQUIRES(mu) { return stopping && threads == 0; });
      if (stopping && threads == 0) return;
      HandOffHeldLocked();
      const auto now = Conn::Clock::now();
      if (now < next_deadline_check) continue;
      next_deadline_check = now + options.park_check_interval;
      const auto now_rep = now.time_since_epoch().count();
      for (Entry* e : entries) {
        if (e->parked.load(std::memory_order_acquire) &&
            e->deadline.load(std::memory_order_relaxed) <= now_rep) {
          // A parked writer's poller does not see an interrupted read side.
          if (e->parked_to_write.load(std::memory_order_relaxed)) {
            e->conn->Abort();
          } else {
            e->conn->Interrupt();
          }
        }
      }
    }
  }

  // The accept thread of sessions: admits newcomers that wait for room (see AcceptReady),
  // backs off while accepting fails for want of descriptors, and returns once the server stops
  // (Ok) or the listener fails.
  base::Status ServeWaitingRoom() {
    base::MutexLock lock(mu);
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
      accept_cv.wait(lock.native(), [&]() VT_REQUIRES(mu) {
        return stopping || accept_paused || !waiting_room.empty();
      });
      if (stopping) break;
      if (accept_error) break;
      if (accept_paused && waiting_room.empty()) {
        lock.native().unlock();
        const base::Clock& clock = base::RealClock::Get();
        (void)clock.SleepUntil(clock.Monotonic() + backoff, stop.get_token());
        lock.native().lock();
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
        if (stopping) break;
        accept_paused = false;
        WatchListenerLocked(EPOLL_CTL_ADD);
        continue;
      }
      if (!accept_paused) backoff = std::chrono::milliseconds(5);
      if (waiting_room.empty()) continue;
      auto [conn, until] = std::move(waiting_room.front());
      waiting_room.pop_front();
      const std::string host = HostOf(conn->remote_addr());
      const char* refused = AdmitLocked(host);
      while (refused != nullptr && !reclaiming.empty() && !stopping &&
             slot_freed.wait_until(lock.native(), until) == std::cv_status::no_timeout) {
        refused = AdmitLocked(host);
      }
      if (refused == nullptr) conns.insert(conn.get());
      lock.native().unlock();
      if (refused == nullptr) {
        Adopt(std::move(conn));
      } else {
        Refuse(std::move(conn), refused);
      }
      lock.native().lock();
    }
    WatchListenerLocked(EPOLL_CTL_DEL);
    auto waiting = std::move(waiting_room);
    waiting_room.clear();
    base::Status result = accept_error ? base::Status(std::move(*accept_error)) : base::Ok();
    accept_error.reset();
    listener = nullptr;
    lock.native().unlock();
    for (auto& w : waiting) Refuse(std::move(w.first), "the server is stopping");
    lock.native().lock();
    return result;
  }

  // An owner serving one unit this long counts as held up; one whose unit said it holds the
  // thread (a stream, a slow body) sooner. A short request slowed by a busy CPU is no reason
  // for another thread, which would only add to the contention.
  static constexpr auto kHeldAfter = std::chrono::milliseconds(250);
  static constexpr auto kMarkedHeldAfter = std::chrono::milliseconds(20);

  const ConnServerOptions options;
  const std::shared_ptr<Account> account;
  LiveCount live;              // trims the heap once a crowd of connections has gone
  Handler handler;             // set once by Serve before the first connection starts
  SessionFactory factory;      // set once by ServeSessions before the first connection starts
  bool start_at_once = false;  // set with `factory`: sessions start before their first input
  int wake = -1;               // an eventfd in every loop's poller, set when the loops may end
  std::atomic<bool> draining{false};
  std::stop_source stop;  // requested with `stopping`: ends the accept loop's back-off
  mutable base::Mutex mu;
  std::condition_variable cv;
  std::unordered_set<Conn*> conns VT_GUARDED_BY(mu);
  std::unordered_set<Entry*> entries VT_GUARDED_BY(mu);  // The sessions' connections.
  size_t alive VT_GUARDED_BY(mu) = 0;                    // Loop owners, helpers, the monitor.
  const size_t loop_count = options.worker_threads > 0 ? options.worker_threads
                                                       : base::UsableCpus();
  std::vector<std::unique_ptr<Loop>> loops VT_GUARDED_BY(mu);  // fixed once set up
  std::unordered_map<Loop*, std::shared_ptr<OwnerSlot>> owners VT_GUARDED_BY(mu);
  // Newcomers at the cap waiting for room that connections closed for it give back, until
  // when; the accept thread's signal (also for a failed or paused accept).
  std::deque<std::pair<std::unique_ptr<Conn>, std::chrono::steady_clock::time_point>> waiting_room
      VT_GUARDED_BY(mu);
  std::condition_variable accept_cv;
  bool accept_paused VT_GUARDED_BY(mu) = false;
  std::optional<base::Error> accept_error VT_GUARDED_BY(mu);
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
