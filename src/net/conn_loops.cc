#include <openssl/crypto.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "base/dropped.h"
#include "base/thread.h"
#include "net/addr.h"
#include "net/conn_server_state.h"

// The event loops of a ConnServer's sessions.
namespace vt::net {

using namespace internal;  // NOLINT: the state's own types and constants

namespace {

// The listening socket's mark among a loop's events (the drain eventfd's is null).
char listener_mark;

}  // namespace

base::Status ConnServer::State::StartSessions() {
  wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return base::Internal(std::string("eventfd: ") + std::strerror(errno));
  for (size_t i = 0; i < loop_count; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (loop->ep < 0) return base::Internal(std::string("epoll_create1: ") + std::strerror(errno));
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

void ConnServer::State::WatchListenerLocked(int op) {
  if (listener == nullptr || listener_watched == (op == EPOLL_CTL_ADD)) return;
  listener_watched = op == EPOLL_CTL_ADD;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &listener_mark;
  const int fd = listener->native_handle();
  for (auto& loop : loops) {
    int rc = ::epoll_ctl(loop->ep, op, fd, &ev);
    // A kernel without exclusive wake-ups wakes every loop a connection; one accepts it.
    if (rc != 0 && op == EPOLL_CTL_ADD && errno == EINVAL) {
      ev.events = EPOLLIN;
      rc = ::epoll_ctl(loop->ep, op, fd, &ev);
    }
    // A loop left unwatched takes no new connections (the others still do); a listener not
    // unwatched keeps waking its loop.
    if (rc != 0) base::DropError("listener watch", base::OSError("epoll_ctl", "listener", errno));
  }
}

bool ConnServer::State::Park(Entry* e, Conn::Deadline deadline, uint32_t events) {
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

bool ConnServer::State::Take(Entry* e) {
  std::lock_guard<std::mutex> lock(e->mu);
  if (e->stage == Entry::Stage::kParked) {
    e->stage = Entry::Stage::kServing;
    e->parked.store(false, std::memory_order_relaxed);
    return true;
  }
  if (e->stage == Entry::Stage::kServing) Unwatch(e);
  return false;
}

void ConnServer::State::Unwatch(Entry* e) {
  if (e->events == 0) return;
  // A connection still watched would wake its loop while another thread serves it.
  if (::epoll_ctl(e->loop->ep, EPOLL_CTL_DEL, e->conn->native_handle(), nullptr) != 0) {
    base::DropError("connection unwatch", base::OSError("epoll_ctl", "connection", errno));
  }
  e->events = 0;
}

Loop* ConnServer::State::PlaceLocked() {
  Loop* best = loops.front().get();
  for (auto& loop : loops) {
    if (loop->conns.load(std::memory_order_relaxed) < best->conns.load(std::memory_order_relaxed))
      best = loop.get();
  }
  return best;
}

void ConnServer::State::Adopt(std::unique_ptr<Conn> conn) {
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

bool ConnServer::State::StepHandshake(Entry* e) {
  Conn& conn = *e->conn;
  if (conn.tls_ready()) return true;
  auto step = conn.StepTLS(*options.tls);
  if (step && *step) return true;
  if (Conn::Clock::now() >= e->first_deadline) {
    account->CountExpired(Unit::kHandshake);
  } else if (step) {
    if (conn.MarkIdle() &&
        Park(e, e->first_deadline, conn.handshake_wants_write() ? kParkWriteEvents : kParkEvents)) {
      return false;
    }
  } else {
    LogHandshakeError(conn, step.error());
  }
  End(e);
  return false;
}

void ConnServer::State::End(Entry* e) {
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

void ConnServer::State::FreeDead(Loop& loop) {
  std::vector<Entry*> dead;
  {
    std::lock_guard<std::mutex> lock(loop.dead_mu);
    if (loop.dead.empty()) return;
    dead.swap(loop.dead);
  }
  for (Entry* e : dead) delete e;
}

bool ConnServer::State::Parkable(const Session& session, Conn& conn) {
  if (session.busy()) return true;
  if (session.in_progress()) {
    conn.MarkWaiting();
    return true;
  }
  return conn.MarkIdle();
}

void ConnServer::State::Resume(Entry* e, std::atomic<bool>* hold_flag) {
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

void ConnServer::State::GiveThread(Entry* e) {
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

bool ConnServer::State::StartThreadLocked(std::function<void()> f) {
  ++alive;
  auto started =
      base::StartDetached(options.log_tag, [self = shared_from_this(), f = std::move(f)] {
        f();
        self->ThreadEnded();
      });
  if (!started) --alive;  // logged and counted by StartDetached
  return started.has_value();
}

void ConnServer::State::ThreadEnded() {
  OPENSSL_thread_stop();
  base::MutexLock lock(mu);
  --alive;
  cv.notify_all();
}

void ConnServer::State::RunLoop(Loop& loop, OwnerSlot& slot) {
  epoll_event events[kLoopEvents];
  struct HeldLog {
    explicit HeldLog(base::LogBatch& b) : batch(b) { base::LogBatch::Hold(&batch); }
    ~HeldLog() {
      base::LogBatch::Hold(nullptr);
      batch.Flush();
    }
    base::LogBatch& batch;
  } held_log(loop.log);
  for (;;) {
    FreeDead(loop);
    loop.log.Flush();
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

void ConnServer::State::AcceptReady() {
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
        waiting_room.push_back({std::move(conn), std::chrono::steady_clock::now() + kReclaimWait});
        accept_cv.notify_all();
      } else {
        refused.emplace_back(std::move(conn), why);
      }
    }
  }
  for (auto& [conn, why] : refused) Refuse(std::move(conn), why);
  for (auto& conn : admitted) Adopt(std::move(conn));
}

void ConnServer::State::HandOffHeldLocked() {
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

bool ConnServer::State::AnyOwnerBusyLocked() {
  for (auto& [loop, owner] : owners) {
    if (owner->busy_since.load(std::memory_order_relaxed) > 0) return true;
  }
  return false;
}

void ConnServer::State::CheckDeadlines() {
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
    // The lines of an owner still serving its batch of events wait no longer than this.
    std::vector<Loop*> flush;
    for (auto& loop : loops) flush.push_back(loop.get());
    lock.native().unlock();
    for (Loop* loop : flush) loop->log.Flush();
    lock.native().lock();
    if (stopping && threads == 0) return;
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

base::Status ConnServer::State::ServeWaitingRoom() {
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

}  // namespace vt::net
