/*
 * Hands out passive-mode ports and accepts the data connection for each on one shared poller
 * thread. Open takes a port within the account's and address's shares, listens on it and files a
 * PendingPassive under an id that epoll reports back. The poller's Step accepts the expected peer,
 * drives its TLS handshake and marks the entry done, which wakes the session waiting in WaitKept
 * or Take. An entry's mu may be held while the pool's mu_ is taken, never the other way round, so
 * code that walks pending_ copies the pointers out first.
 */
#include "ftp/passive.h"

#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <vector>

#include "base/dropped.h"
#include "base/log.h"
#include "base/thread.h"
#include "net/addr.h"
#include "net/listener.h"

namespace vt::ftp {

using namespace std::chrono_literals;

// A quarter of the range rounded up, and at least one: 10 ports give 13 / 4 = 3, and an empty
// range still gives 1.
size_t PassiveAccountShare(size_t ports) { return std::max<size_t>(1, (ports + 3) / 4); }
// Half of the range rounded up, and at least one: 10 ports give 5, and 5 ports give 3.
size_t PassiveAddressShare(size_t ports) { return std::max<size_t>(1, (ports + 1) / 2); }

namespace internal {

// One PASV's listener and what it kept, shared by the session's handle and the poller.
struct PendingPassive {
  // The members above mu are filled in by Open before the poller can find the entry and stay
  // unchanged afterwards, so they are read without the lock.
  uint64_t id = 0;
  int port = 0;
  std::string peer;
  std::shared_ptr<const net::TLSContext> tls;
  net::Conn::Deadline accept_until{};

  base::Mutex mu;
  std::condition_variable cv;
  std::unique_ptr<net::Listener> listener VT_GUARDED_BY(mu);  // null once closed
  std::unique_ptr<net::Conn> conn VT_GUARDED_BY(mu);          // the kept connection
  bool watching_conn VT_GUARDED_BY(mu) = false;               // the poller watches conn
  // Stays true once a peer was accepted, even after its handshake failed or its connection was
  // taken.
  bool kept VT_GUARDED_BY(mu) = false;
  bool done VT_GUARDED_BY(mu) = false;  // nothing more will happen
  base::Status handshake VT_GUARDED_BY(mu) = base::Ok();
};

}  // namespace internal

using internal::PendingPassive;

namespace {

// Reserved for the eventfd: a hold filed under this id would be mistaken for a wake-up and never
// stepped.
constexpr uint64_t kWakeId = 0;
constexpr auto kTick = 250ms;  // how often holds are checked against their time

// Sleeps in steps of at most 200 ms, because nothing signals cv when `stop` turns true. `waiting`
// runs with the entry locked; the lock is given up during each sleep, which lets the poller make
// progress.
void WaitWhile(PendingPassive& p, base::MutexLock& lock, const std::function<bool()>& waiting,
               net::Conn::Deadline deadline, const std::function<bool()>& stop) {
  while (waiting() && net::Conn::Clock::now() < deadline) {
    if (stop && stop()) break;
    const auto step =
        std::min<net::Conn::Clock::duration>(200ms, deadline - net::Conn::Clock::now());
    p.cv.wait_for(lock.native(), step);
  }
}

}  // namespace

// --- PassiveListener ---

PassiveListener::~PassiveListener() { ports_.Drop(p_); }

int PassiveListener::port() const { return p_->port; }

bool PassiveListener::protects() const { return p_->tls != nullptr; }

// True means only that the expected peer connected; a TLS handshake may still be running or have
// failed, which Take reports.
bool PassiveListener::WaitKept(net::Conn::Deadline deadline, const std::function<bool()>& stop) {
  PendingPassive& p = *p_;
  base::MutexLock lock(p.mu);
  WaitWhile(
      p, lock, [&p]() VT_REQUIRES(p.mu) { return !p.kept && !p.done; }, deadline, stop);
  return p.kept;
}

// Waits for the poller to finish with the entry and then moves the connection out, so a second
// call finds none and reports the connection timeout.
base::Result<std::unique_ptr<net::Conn>> PassiveListener::Take(net::Conn::Deadline deadline,
                                                               const std::function<bool()>& stop) {
  PendingPassive& p = *p_;
  base::MutexLock lock(p.mu);
  WaitWhile(
      p, lock, [&p]() VT_REQUIRES(p.mu) { return !p.done; }, deadline, stop);
  // Checked first because an unfinished handshake still has its connection in p.conn, where the
  // poller is using it; it must not be moved out yet.
  if (!p.done && p.kept) return base::Unavailable("tls handshake: timeout");
  if (!p.handshake) return p.handshake.error();
  if (p.conn == nullptr) return base::Unavailable("passive mode connection timeout");
  return std::move(p.conn);
}

// --- PassivePorts ---

PassivePorts::PassivePorts(PassiveOptions options) : options_(options) {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ep_ < 0 || wake_ < 0) {
    base::Logf("[ftp] passive poller: {}", std::strerror(errno));
    std::abort();
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    base::Logf("[ftp] passive poller: epoll_ctl: {}", std::strerror(errno));
    std::abort();
  }
  auto poller = base::StartThread("ftp passive poller",
                                  [this](std::stop_token stop) { Run(std::move(stop)); });
  if (poller) {
    poller_ = std::move(*poller);
  } else {
    // Without the poller no passive connection can be kept: every PASV is answered with this.
    started_ = poller.error();
  }
}

// The thread is joined before the entries are dropped, so no Step runs beside Drop, and the epoll
// descriptor is closed last because Drop still removes sockets from it.
PassivePorts::~PassivePorts() {
  poller_.request_stop();
  const uint64_t one = 1;
  // Ends the epoll_wait at once instead of at its next tick.
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  if (poller_.joinable()) poller_.join();
  std::vector<std::shared_ptr<PendingPassive>> left;
  {
    base::MutexLock lock(mu_);
    // Copied out because Drop takes mu_ itself and erases from this map.
    for (auto& [id, p] : pending_) left.push_back(p);
  }
  for (auto& p : left) Drop(p);
  ::close(ep_);
  ::close(wake_);
}

size_t PassivePorts::held() const {
  base::MutexLock lock(mu_);
  return ports_.size();
}

// Reserves the lowest free port and counts it against both the account and the address. With ports
// 40000 to 40009 an account may hold 3 and an address 5, so a fourth request of one account is
// refused even while other ports are free.
base::Result<int> PassivePorts::TakePort(const std::string& account, const std::string& peer) {
  base::MutexLock lock(mu_);
  // An end below the start counts as an empty range; the search loop then finds nothing.
  const size_t range = static_cast<size_t>(std::max(0, options_.end - options_.start + 1));
  auto count = [](const auto& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? size_t{0} : it->second;
  };
  if (count(per_account_, account) >= PassiveAccountShare(range)) {
    return base::ResourceExhausted("passive port share of this account in use");
  }
  if (count(per_address_, peer) >= PassiveAddressShare(range)) {
    return base::ResourceExhausted("passive port share of this address in use");
  }
  for (int port = options_.start; port <= options_.end; ++port) {
    // emplace leaves a port that is already held untouched and reports false, so the search moves
    // on.
    if (ports_.emplace(port, Holder{account, peer}).second) {
      ++per_account_[account];
      ++per_address_[peer];
      return port;
    }
  }
  return base::ResourceExhausted("no passive ports available");
}

// Does nothing for a port that is not held. Counts that reach zero are erased, so the two maps
// keep only accounts and addresses that hold a port now.
void PassivePorts::ReleasePort(int port) {
  base::MutexLock lock(mu_);
  auto it = ports_.find(port);
  if (it == ports_.end()) return;
  auto less = [](auto& m, const std::string& key) {
    auto c = m.find(key);
    if (c != m.end() && --c->second == 0) m.erase(c);
  };
  less(per_account_, it->second.account);
  less(per_address_, it->second.peer);
  ports_.erase(it);
}

base::Result<std::unique_ptr<PassiveListener>> PassivePorts::Open(
    std::string_view bind_host, const std::string& account, const std::string& peer_host,
    std::shared_ptr<const net::TLSContext> tls) {
  if (!started_) return started_.error();
  base::Error last = base::Unavailable("no passive ports available");
  base::Duration hold;
  {
    base::MutexLock lock(mu_);
    hold = options_.hold;
  }
  // Only a failed listen is tried again; a refused reservation returns at once. Either way one
  // failed Open adds one to refused_, not one for each attempt.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto port = TakePort(account, peer_host);
    if (!port) {
      refused_.fetch_add(1);
      return port.error();
    }
    auto ln = net::Listener::Listen(fmt::format("{}:{}", bind_host, *port));
    if (!ln) {
      // Given back at once, so the next attempt, taking the lowest free port, usually takes
      // the same one again.
      ReleasePort(*port);
      last = ln.error();
      continue;
    }
    auto p = std::make_shared<PendingPassive>();
    p->port = *port;
    p->peer = peer_host;
    // Moving inside the loop is sound because every path from here on returns.
    p->tls = std::move(tls);
    p->accept_until = net::Conn::Clock::now() + hold;
    // Read before the listener moves into the entry, which leaves *ln empty.
    const int fd = (*ln)->native_handle();
    {
      base::MutexLock plock(p->mu);
      p->listener = std::move(*ln);
    }
    {
      base::MutexLock lock(mu_);
      p->id = next_id_++;
      // Filed before the socket is watched, since the poller ignores an event whose id it cannot
      // find.
      pending_.emplace(p->id, p);
    }
    if (!Watch(fd, p->id, false, false)) {
      Drop(p);
      return base::Internal(std::string("passive poller: epoll_ctl: ") + std::strerror(errno));
    }
    return std::unique_ptr<PassiveListener>(new PassiveListener(*this, std::move(p)));
  }
  refused_.fetch_add(1);
  return last;
}

// Registers for one direction at a time and level-triggered, so a socket that is still ready is
// reported again on the next wait.
bool PassivePorts::Watch(int fd, uint64_t id, bool write, bool modify) {
  epoll_event ev{};
  ev.events = write ? EPOLLOUT : EPOLLIN;
  ev.data.u64 = id;
  return ::epoll_ctl(ep_, modify ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0;
}

void PassivePorts::Unwatch(int fd) {
  if (fd < 0 || ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr) == 0 || errno == ENOENT) return;
  // The poller may still wake for a socket the session now reads itself: seen in the log and on
  // /metrics (the entry it would wake for is finished, so the wake-up is dropped).
  base::DropError("ftp passive poller entry", base::OSError("epoll_ctl", "passive socket", errno));
}

// The socket leaves epoll while its descriptor is still open, and the port goes back only after
// the close, so that the next holder can bind it.
void PassivePorts::CloseListenerLocked(PendingPassive& p) {
  p.mu.AssertHeld();
  if (p.listener == nullptr) return;
  Unwatch(p.listener->native_handle());
  p.listener->Close();
  p.listener.reset();
  ReleasePort(p.port);
}

// Ends the poller's work on the entry and may be repeated. The connection stays in p.conn for
// Take, but must be out of epoll first, or the session's own traffic would keep waking the poller.
void PassivePorts::FinishLocked(PendingPassive& p) {
  p.mu.AssertHeld();
  CloseListenerLocked(p);
  if (p.watching_conn && p.conn != nullptr) Unwatch(p.conn->native_handle());
  p.watching_conn = false;
  p.done = true;
  p.cv.notify_all();
}

// Gives everything back, whatever stage the entry is in. A connection that Take already moved out
// is not touched, because p->conn is null by then.
void PassivePorts::Drop(const std::shared_ptr<PendingPassive>& p) {
  {
    base::MutexLock lock(p->mu);
    FinishLocked(*p);
    if (p->conn != nullptr) {
      p->conn->Abort();
      p->conn.reset();
    }
  }
  base::MutexLock lock(mu_);
  pending_.erase(p->id);
}

// Moves one entry as far as it can go without waiting for the peer. `expired` ends only a hold
// that nobody has connected to; for a kept connection the call is one more handshake step.
void PassivePorts::Step(PendingPassive& p, bool expired) {
  bool finished = false;
  {
    base::MutexLock lock(p.mu);
    if (p.done) return;
    if (!p.kept) {
      if (expired) {
        FinishLocked(p);
        finished = true;
      } else if (p.listener != nullptr) {
        // The poller saw a peer waiting: it is taken at once.
        auto conn = p.listener->Accept(net::Conn::Clock::now() + 1ms);
        // Only the host is compared. A stranger's connection is closed while the listener stays
        // open, so the real client can still arrive within the hold.
        if (conn && net::HostOf((*conn)->remote_addr()) == p.peer) {
          p.conn = std::move(*conn);
          p.kept = true;
          CloseListenerLocked(p);
          p.cv.notify_all();
        } else if (conn) {
          base::Logf("[ftp] passive connection from {} refused: the session's client is {}",
                     (*conn)->remote_addr(), p.peer);
          (*conn)->Close();
        }
      }
    }
    // Also reached right after the accept above: a plain connection is finished in the same call,
    // and a TLS one makes its first step without another wake-up.
    if (p.kept && !p.done) {
      if (p.tls == nullptr) {
        FinishLocked(p);
        finished = true;
      } else {
        auto stepped = p.conn->StepTLS(*p.tls);
        // An error and a completed handshake both end the work; a false value means that the
        // handshake needs the socket again.
        if (!stepped || *stepped) {
          if (!stepped) p.handshake = stepped.error();
          FinishLocked(p);
          // Released after FinishLocked, which needs the descriptor to take it out of epoll.
          if (!stepped) p.conn.reset();
          finished = true;
        } else {
          const bool write = p.conn->handshake_wants_write();
          // The first wait adds the socket to epoll, and later ones only change the direction,
          // which watching_conn tells apart.
          if (Watch(p.conn->native_handle(), p.id, write, p.watching_conn)) {
            p.watching_conn = true;
          } else {
            p.handshake =
                base::Internal(std::string("passive poller: epoll_ctl: ") + std::strerror(errno));
            FinishLocked(p);
            p.conn.reset();
            finished = true;
          }
        }
      }
    }
  }
  if (finished) {
    base::MutexLock lock(mu_);
    // Only the poller's reference goes; the session's handle shares the entry and can still take
    // the result.
    pending_.erase(p.id);
  }
}

void PassivePorts::Run(std::stop_token stop) {
  epoll_event events[64];
  while (!stop.stop_requested()) {
    const int n = ::epoll_wait(ep_, events, 64, static_cast<int>(kTick.count()));
    // An interrupted wait goes on to the expiry check with no events; other errors pause for a
    // tick, so a lasting failure does not spin.
    if (n < 0 && errno != EINTR) {
      base::Logf("[ftp] passive poller: epoll_wait: {}", std::strerror(errno));
      std::this_thread::sleep_for(kTick);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t drained = 0;
        [[maybe_unused]] ssize_t r = ::read(wake_, &drained, sizeof drained);
        continue;
      }
      // The copied pointer keeps the entry alive if the session drops it during the step. Ids,
      // unlike descriptors, are not reused, so a late event for a finished entry finds nothing.
      std::shared_ptr<PendingPassive> p;
      {
        base::MutexLock lock(mu_);
        if (auto it = pending_.find(id); it != pending_.end()) p = it->second;
      }
      if (p != nullptr) Step(*p, false);
    }
    // Holds whose time is up: their ports go back.
    const auto now = net::Conn::Clock::now();
    // Collected first and stepped after mu_ is released, because Step locks the entry and then
    // takes mu_ to erase it. The tick bounds the wait, so an idle hold ends about 250 ms late at
    // most when the poller is not busy.
    std::vector<std::shared_ptr<PendingPassive>> due;
    {
      base::MutexLock lock(mu_);
      for (auto& [id, p] : pending_) {
        if (p->accept_until <= now) due.push_back(p);
      }
    }
    for (auto& p : due) Step(*p, true);
  }
}

}  // namespace vt::ftp
