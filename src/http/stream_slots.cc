/*
 * Counts slots per owner under one mutex; a successful Take needs one later Give, a refused Take
 * none.
 */
#include "http/stream_slots.h"

namespace vt::http {

bool StreamSlots::Take(const std::string& owner) {
  base::MutexLock lock(mu_);
  size_t& n = held_[owner];
  if (n >= per_owner_) {
    // Reached only when per_owner_ is 0: drops the entry operator[] just inserted.
    if (n == 0) held_.erase(owner);
    ++refused_;
    return false;
  }
  ++n;
  return true;
}

void StreamSlots::Give(const std::string& owner) {
  base::MutexLock lock(mu_);
  auto it = held_.find(owner);
  if (it == held_.end()) return;
  // No entry stays stored at 0, so this unsigned decrement cannot wrap.
  if (--it->second == 0) held_.erase(it);
}

size_t StreamSlots::held(const std::string& owner) const {
  base::MutexLock lock(mu_);
  auto it = held_.find(owner);
  return it == held_.end() ? 0 : it->second;
}

uint64_t StreamSlots::refused() const {
  base::MutexLock lock(mu_);
  return refused_;
}

}  // namespace vt::http
