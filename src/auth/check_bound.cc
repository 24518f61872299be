/*
 * Admits password checks by comparing one counter with two ceilings: the open slots for anyone,
 * open plus reserve for known callers, who may wait on a condition variable. Take counts a check
 * in, and the Slot it returns counts it out through Release when destroyed or overwritten.
 * SignedIn fills the address map that Take consults, and one mutex guards the counters and the
 * map.
 */
#include "auth/check_bound.h"

#include <sched.h>

#include <algorithm>
#include <string>

namespace vt::auth {
namespace {

constexpr auto kRemembered = std::chrono::hours(24);

size_t UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

}  // namespace

CheckLimits CheckLimitsForThisMachine() {
  const size_t cpus = UsableProcessors();
  CheckLimits limits;
  // With 8 processors this gives 4 open and 2 reserved slots; with 1 it gives 1 of each.
  limits.open = std::max<size_t>(1, cpus / 2);
  limits.reserve = std::max<size_t>(1, cpus / 4);
  return limits;
}

CheckBound::CheckBound(CheckLimits limits, const base::Clock& clock)
    : limits_(limits), clock_(clock) {}

CheckBound::Slot::~Slot() {
  if (owner_ != nullptr) owner_->Release();
}

CheckBound::Slot& CheckBound::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->Release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

CheckBound::Slot CheckBound::Take(bool known_name, std::string_view client_ip) {
  // SignedInBefore locks mu_ itself, so it has to run before the lock below.
  const bool known = known_name || SignedInBefore(client_ip);
  base::MutexLock lock(mu_);
  if (in_flight_ < limits_.open) {
    ++in_flight_;
    return Slot(this);
  }
  const size_t all = limits_.open + limits_.reserve;
  // Waiting releases mu_, so Release can lower the count meanwhile.
  if (known && freed_.wait_for(lock.native(), limits_.known_wait,
                               [this, all]() VT_REQUIRES(mu_) { return in_flight_ < all; })) {
    ++in_flight_;
    return Slot(this);
  }
  ++refused_;
  return Slot();
}

base::Status CheckBound::Busy(const Slot& slot) {
  if (slot) return base::Ok();
  return base::Unavailable(std::string(kChecksBusy));
}

void CheckBound::Release() {
  {
    base::MutexLock lock(mu_);
    if (in_flight_ > 0) --in_flight_;
  }
  // One wake-up is enough, since a single slot came free and every waiter tests the same
  // condition.
  freed_.notify_one();
}

void CheckBound::SignedIn(std::string_view client_ip) {
  if (client_ip.empty()) return;
  const auto now = clock_.Monotonic();
  base::MutexLock lock(mu_);
  if (signed_in_.size() >= limits_.remembered_addresses) {
    // Stale addresses are swept out only when the map is full, which spares other logins the full
    // scan.
    std::erase_if(signed_in_, [now](const auto& e) { return now - e.second > kRemembered; });
    // Still full: the addresses kept stay; a new one is not remembered.
    if (signed_in_.size() >= limits_.remembered_addresses &&
        !signed_in_.contains(std::string(client_ip))) {
      return;
    }
  }
  signed_in_[std::string(client_ip)] = now;
}

bool CheckBound::SignedInBefore(std::string_view client_ip) {
  if (client_ip.empty()) return false;
  const auto now = clock_.Monotonic();
  base::MutexLock lock(mu_);
  auto it = signed_in_.find(std::string(client_ip));
  if (it == signed_in_.end()) return false;
  if (now - it->second > kRemembered) {
    signed_in_.erase(it);
    return false;
  }
  return true;
}

size_t CheckBound::in_flight() const {
  base::MutexLock lock(mu_);
  return in_flight_;
}

uint64_t CheckBound::refused() const {
  base::MutexLock lock(mu_);
  return refused_;
}

}  // namespace vt::auth
