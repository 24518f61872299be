// The state of a ConnServer (internal to net/): the registry of connections, the account, and
// for sessions the event loops with their owner threads, the monitor and the accept thread's
// waiting room. conn_server.cc holds what every way of serving shares and the public methods;
// conn_loops.cc the event loops. Guarded as its members say.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/cpus.h"
#include "base/log.h"
#include "base/mutex.h"
#include "net/conn_server.h"
#include "net/heap_trim.h"
#include "net/log_throttle.h"

namespace vt::net {
namespace internal {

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
  // The log lines of the units its owner serves between two waits, written before the next
  // wait; the deadline checker writes them when the owner is held up meanwhile.
  base::LogBatch log;
  std::mutex dead_mu;
  std::vector<Entry*> dead;  // ended entries, freed by the owner. Guarded by dead_mu.
};

// Level-triggered: a connection stays registered while it is served on its loop, so a request
// costs no poller call. A parked writer does not watch for the peer's half-close, which would
// wake it over and over; the deadline checker aborts it at its deadline instead.
inline constexpr uint32_t kParkEvents = EPOLLIN | EPOLLRDHUP;
inline constexpr uint32_t kParkWriteEvents = EPOLLOUT;
inline constexpr size_t kLoopEvents = 64;
// How many connections a loop accepts at one event before it serves its others.
inline constexpr size_t kAcceptBatch = 16;
// Connections closed to make room that may not have ended yet: the server holds at most this
// many over the node-wide cap.
inline constexpr size_t kMaxReclaiming = 64;
// How long a newcomer at the cap waits for an interrupted connection to give its slot back.
inline constexpr auto kReclaimWait = std::chrono::milliseconds(500);
// The stack of a parked handler's fiber: as much as a thread's, since a trusted peer's session
// goes on on it. Mapped, so only the pages the handler touches take memory.
inline constexpr size_t kParkedStackBytes = 8 << 20;

}  // namespace internal

using internal::Entry;
using internal::kParkEvents;
using internal::Loop;
using internal::OwnerSlot;

struct ConnServer::State : std::enable_shared_from_this<ConnServer::State> {
  explicit State(ConnServerOptions o);
  ~State();

  // Interrupts the longest-idle connection to make room for a newcomer: an anonymous one
  // before a trusted one. A parked session (one waiting for its handshake, its head or its next
  // request, or an anonymous one waiting for its body) counts as idle. False when none is idle, or
  // when too many interrupted before have not ended yet: the newcomer must then be refused, so the
  // server never holds more than kMaxReclaiming connections over the cap.
  bool ReclaimIdleLocked() VT_REQUIRES(mu);

  // Why `host` may not have another connection now, or null when it may. Charges it when it may.
  const char* AdmitLocked(const std::string& host) VT_REQUIRES(mu);

  // Undoes AdmitLocked once the connection's thread has ended (or could not start).
  void ReleaseLocked(const std::string& host) VT_REQUIRES(mu);

  void Refuse(std::unique_ptr<Conn> conn, const char* why);

  static std::string Suppressed(uint64_t held);

  void LogHandshakeError(const Conn& conn, const base::Error& err);

  // Runs the TLS handshake of implicit TLS; false when the connection must end.
  bool Handshake(Conn& conn);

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
  void Finish(std::unique_ptr<Conn> conn);

  // Once the server has stopped and every connection has ended, the workers may go.
  void WakeWorkersIfDoneLocked() VT_REQUIRES(mu);

  void Run(std::unique_ptr<Conn> conn);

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
  base::Status StartSessions() VT_REQUIRES(mu);

  // Adds the listening socket to every loop's poller, or takes it out (op EPOLL_CTL_DEL); a no-op
  // when it is already so.
  void WatchListenerLocked(int op) VT_REQUIRES(mu);

  // Parks `e` on its loop until it is ready for `events` or `deadline`; false when the poller
  // refused it. From here on the loop's owner may serve it.
  bool Park(Entry* e, Conn::Deadline deadline, uint32_t events = kParkEvents);

  // Takes a ready entry off the poller for serving; false when it is served elsewhere (by a
  // thread whose loop was handed on: it stops being watched until that thread parks it again)
  // or has ended.
  static bool Take(Entry* e);

  // Takes a served entry out of its poller. Called with e->mu held.
  static void Unwatch(Entry* e);

  // The loop with the fewest connections.
  Loop* PlaceLocked() VT_REQUIRES(mu);

  // A new connection, admitted: placed on a loop and parked until its first bytes.
  void Adopt(std::unique_ptr<Conn> conn);

  // One step of the TLS handshake of a parked session: true once done; false when the
  // connection was parked again (it waits for its peer) or ended.
  bool StepHandshake(Entry* e);

  // Ends a session's connection; called by the thread serving it.
  void End(Entry* e);

  // Frees the loop's ended entries; only its owner, between two waits.
  static void FreeDead(Loop& loop);

  // Marks a session about to be parked as the wait it is in: a signed-in unit in progress is
  // neither idle nor reclaimable, an anonymous one only reclaimable, and a session between units
  // idle. False when the server drains and the session has nothing in progress: end it.
  static bool Parkable(const Session& session, Conn& conn);

  // Serves one ready session, then parks it again or ends it.
  void Resume(Entry* e, std::atomic<bool>* hold_flag);

  // Serves a session to its end on a thread of its own, where its waits block, or on this
  // thread when no thread can be had (the monitor then hands the loop on).
  void GiveThread(Entry* e);

  // Starts a helper thread of the sessions, counted in `alive` until it has ended; it keeps the
  // state alive. False when no thread could be had.
  bool StartThreadLocked(std::function<void()> f) VT_REQUIRES(mu);

  // The last step of a helper thread. It gives back what the TLS library keeps per thread
  // first, since nothing else would once the process exits with the thread still there.
  void ThreadEnded();

  // A loop's owner: waits on its poller and serves what is ready, until the loop is handed on
  // (it then ends once its unit is done) or the server has stopped and every connection ended.
  void RunLoop(Loop& loop, OwnerSlot& slot);

  // Accepts the connections waiting on the listener (some of them: the loop's others wait),
  // admits them and places them on the loops.
  void AcceptReady();

  // Hands each loop whose owner is held up to a new owner.
  void HandOffHeldLocked() VT_REQUIRES(mu);

  bool AnyOwnerBusyLocked() VT_REQUIRES(mu);

  // The monitor: interrupts parked connections past their deadlines, so their loops see them
  // end, and hands held-up loops on.
  void CheckDeadlines();

  // The accept thread of sessions: admits newcomers that wait for room (see AcceptReady),
  // backs off while accepting fails for want of descriptors, and returns once the server stops
  // (Ok) or the listener fails.
  base::Status ServeWaitingRoom();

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
  Listener* listener VT_GUARDED_BY(mu) = nullptr;   // Set while Serve runs.
  bool listener_watched VT_GUARDED_BY(mu) = false;  // by the loops' pollers
  LogThrottle handshake_log;
  LogThrottle refusal_log;
};

}  // namespace vt::net
