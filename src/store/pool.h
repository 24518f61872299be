// Store::Impl, the store's connection pool: what store.cc builds a Store on, in a header of its
// own so that the pool's tests can drive it directly. Only store.cc and its tests include it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/invariant.h"
#include "base/mutex.h"
#include "base/result.h"
#include "store/conn.h"
#include "store/store.h"

namespace vt::store {

inline base::Error ClosedError() {
  return base::Error(base::ErrorCode::kUnavailable, std::string(kClosed),
                     base::ErrorReason::kClosed);
}

// The connection pool. A thread that already holds a connection gets the same one again
// (nesting), so a call made inside a Query callback or a Transaction never waits for a second
// connection and always sees the transaction's own writes.
struct Store::Impl {
  std::string path;
  const base::Clock* clock = nullptr;
  size_t max_connections = 4;

  base::Mutex mu;
  std::condition_variable cv;
  bool closed VT_GUARDED_BY(mu) = false;
  std::vector<std::unique_ptr<Conn>> all VT_GUARDED_BY(mu);
  std::vector<Conn*> idle VT_GUARDED_BY(mu);
  // The connections lent out, one entry per holding thread; no more entries than connections,
  // so a scan is cheaper than a map that allocates on every lease.
  struct Held {
    std::thread::id owner;
    Conn* conn;
    int depth;
  };
  std::vector<Held> held VT_GUARDED_BY(mu);
  std::atomic<uint64_t> write_generation{0};

  Held* FindHeldLocked(std::thread::id owner) VT_REQUIRES(mu) {
    for (Held& h : held) {
      if (h.owner == owner) return &h;
    }
    return nullptr;
  }

  base::Result<Conn*> Acquire() {
    base::MutexLock lock(mu);
    const auto self = std::this_thread::get_id();
    if (Held* h = FindHeldLocked(self)) {
      ++h->depth;
      return h->conn;
    }
    while (true) {
      if (closed) return ClosedError();
      if (!idle.empty()) {
        Conn* conn = idle.back();
        idle.pop_back();
        held.push_back({self, conn, 1});
        return conn;
      }
      if (all.size() < max_connections) {
        VT_ASSIGN_OR_RETURN(Conn * conn, Conn::Open(path, all.empty()));
        all.emplace_back(conn);
        held.push_back({self, conn, 1});
        return conn;
      }
      cv.wait(lock.native());
    }
  }

  // `owner` is the thread that acquired, which need not be the one releasing (a Stmt may be
  // destroyed on another thread).
  void Release(std::thread::id owner) {
    base::MutexLock lock(mu);
    Held* h = FindHeldLocked(owner);
    // Every lease is released once: a second release would hand one connection to two threads.
    VT_INVARIANT(h != nullptr && h->depth > 0, "store connection released twice");
    if (h == nullptr) return;
    if (--h->depth > 0) return;
    if (h->conn->wrote) {
      // After the statement or transaction has ended: a reader that sees the new value reads
      // what the change left.
      h->conn->wrote = false;
      write_generation.fetch_add(1);
    }
    idle.push_back(h->conn);
    *h = held.back();
    held.pop_back();
    // One free connection serves one waiter; a pending Close waits for the last release.
    if (closed) {
      cv.notify_all();
    } else {
      cv.notify_one();
    }
  }
};

}  // namespace vt::store
