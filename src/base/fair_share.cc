/*
 * Decides whether an owner may take units from a shared pool and keeps the counts that decision
 * rests on. SharePool looks up the owner's units, the total and the number of owners under its
 * mutex and hands them to MayTakeShare, which keeps no state. TryTake checks and counts under one
 * lock, so two threads cannot both take the last unit.
 */
#include "base/fair_share.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace vt::base {

size_t ShareReserve(size_t cap) { return cap / 4; }

size_t OwnerShareCap(size_t cap) { return cap - ShareReserve(cap); }

bool MayTakeShare(size_t cap, size_t held, size_t mine, size_t owners, size_t amount) {
  if (cap == 0) return true;
  // Testing `held > cap` first keeps the unsigned `cap - held` from wrapping.
  if (held > cap || amount > cap - held) return false;
  if (mine > OwnerShareCap(cap) || amount > OwnerShareCap(cap) - mine) return false;
  // Taking them leaves the reserve whole.
  if (cap - held - amount >= ShareReserve(cap)) return true;
  // With cap 10, 9 held and 2 owners, an owner with 4 passes (5 <= 5) and one with 5 does not.
  return mine + amount <= cap / std::max<size_t>(owners, 1);
}

size_t NodeCap(const char* test_variable, size_t cap) {
#ifdef VT_TEST_HOOKS
  if (const char* v = std::getenv(test_variable); v != nullptr) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    if (end != v && *end == '\0' && n > 0) return n;
  }
#else
  (void)test_variable;
#endif
  return cap;
}

bool SharePool::MayTakeLocked(std::string_view owner) const {
  auto it = by_owner_.find(std::string(owner));
  const size_t mine = it == by_owner_.end() ? 0 : it->second;
  const size_t owners = by_owner_.size() + (mine == 0 ? 1 : 0);
  return MayTakeShare(cap_, held_, mine, owners);
}

bool SharePool::MayTake(std::string_view owner) const {
  MutexLock lock(mu_);
  return MayTakeLocked(owner);
}

bool SharePool::TryTake(std::string_view owner) {
  MutexLock lock(mu_);
  if (!MayTakeLocked(owner)) return false;
  ++by_owner_[std::string(owner)];
  ++held_;
  return true;
}

void SharePool::Release(std::string_view owner) {
  MutexLock lock(mu_);
  auto it = by_owner_.find(std::string(owner));
  if (it == by_owner_.end()) return;
  // An owner at zero is erased, since the map's size is taken as the number of owners.
  if (--it->second == 0) by_owner_.erase(it);
  if (held_ > 0) --held_;
}

size_t SharePool::held() const {
  MutexLock lock(mu_);
  return held_;
}

size_t SharePool::held_by(std::string_view owner) const {
  MutexLock lock(mu_);
  auto it = by_owner_.find(std::string(owner));
  return it == by_owner_.end() ? 0 : it->second;
}

}  // namespace vt::base
