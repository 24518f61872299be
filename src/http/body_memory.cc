/*
 * Hands out bytes from a shared limit, making callers wait until a deadline for room, while each
 * reservation remembers what it must give back.
 */
#include "http/body_memory.h"

#include <algorithm>

namespace vt::http {

bool BodyMemory::Acquire(size_t n, Clock::time_point deadline) {
  // Waiting could not help a request larger than the whole limit.
  if (n > limit_) return false;
  base::MutexLock lock(mu_);
  if (!freed_.wait_until(lock.native(), deadline,
                         [&]() VT_REQUIRES(mu_) { return limit_ - used_ >= n; }))
    return false;
  used_ += n;
  return true;
}

void BodyMemory::Release(size_t n) {
  {
    base::MutexLock lock(mu_);
    used_ -= std::min(n, used_);
  }
  // Waiters want different amounts, so all of them recheck.
  freed_.notify_all();
}

size_t BodyMemory::in_use() const {
  base::MutexLock lock(mu_);
  return used_;
}

// `total` is a target, not an increment: holding 100, growing to 150 acquires 50.
bool BodyReservation::GrowTo(BodyMemory* memory, size_t total,
                             BodyMemory::Clock::time_point deadline) {
  if (memory == nullptr || total <= held_) return true;
  if (memory_ != nullptr && memory_ != memory) Reset();
  if (!memory->Acquire(total - held_, deadline)) return false;
  memory_ = memory;
  held_ = total;
  return true;
}

void BodyReservation::Reset() {
  if (memory_ != nullptr && held_ > 0) memory_->Release(held_);
  memory_ = nullptr;
  held_ = 0;
}

}  // namespace vt::http
