// The one rule by which owners (an operator with all its domains and mailboxes, or a cron job's
// creator) share a node-wide pool of units: signed-in IMAP sessions, messages a minute, cron run
// slots. A quarter of the pool is kept back from whoever holds the most: no owner holds more than
// three quarters, and once the free units are down to that quarter, only an owner holding less
// than its fair part (the pool divided among the owners holding some, the asker counted) takes
// one. An owner alone may so use three quarters of the pool, and any owner who comes later finds
// room at once. SharePool counts held units by owner under its own mutex; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"

namespace vt::base {

// The units kept back from the largest owners: a quarter of the pool (none of a pool under 4).
size_t ShareReserve(size_t cap);
// The most one owner may hold: the pool less its reserve.
size_t OwnerShareCap(size_t cap);

// Whether an owner holding `mine` units may take `amount` more (one session, or a piece of a
// message's bytes), with `held` units of the pool of `cap` taken in all and `owners` owners
// holding some (the asker among them, whether or not it holds any yet). A cap of 0 is no pool:
// always true.
bool MayTakeShare(size_t cap, size_t held, size_t mine, size_t owners, size_t amount = 1);

// The node-wide cap `cap` of a shared pool. Builds made for testing (VT_TEST_HOOKS) take another
// from the environment variable `test_variable` when it holds a positive number, so that outside
// tests can fill a pool with a handful of sessions; elsewhere the environment is never read.
size_t NodeCap(const char* test_variable, size_t cap);

// Units held by owner, taken and given back one at a time.
class SharePool {
 public:
  explicit SharePool(size_t cap) : cap_(cap) {}
  SharePool(const SharePool&) = delete;
  SharePool& operator=(const SharePool&) = delete;

  // Takes one unit for `owner` when MayTakeShare allows it.
  bool TryTake(std::string_view owner);
  // Gives back a unit that TryTake gave `owner`.
  void Release(std::string_view owner);
  // Whether TryTake would succeed now (for a caller choosing among owners).
  bool MayTake(std::string_view owner) const;

  size_t held() const;
  size_t held_by(std::string_view owner) const;
  size_t cap() const { return cap_; }

 private:
  bool MayTakeLocked(std::string_view owner) const VT_REQUIRES(mu_);

  const size_t cap_;
  mutable Mutex mu_;
  std::unordered_map<std::string, size_t> by_owner_ VT_GUARDED_BY(mu_);
  size_t held_ VT_GUARDED_BY(mu_) = 0;
};

}  // namespace vt::base
