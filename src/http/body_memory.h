// BodyMemory bounds the memory that request bodies read into memory hold at once, over every
// connection of one server: a body takes its bytes before it is read and gives them back when
// its request ends. A body that finds the bound taken waits, for a bounded time, for others to
// give theirs back. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/mutex.h"

namespace vt::http {

class BodyMemory {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BodyMemory(size_t limit) : limit_(limit) {}
  BodyMemory(const BodyMemory&) = delete;
  BodyMemory& operator=(const BodyMemory&) = delete;

  // Takes `n` bytes, waiting until `deadline` while they are not free; false when they still
  // are not then, or when `n` is more than the whole bound.
  bool Acquire(size_t n, Clock::time_point deadline);
  void Release(size_t n);

  size_t in_use() const;
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  mutable base::Mutex mu_;
  std::condition_variable freed_;
  size_t used_ VT_GUARDED_BY(mu_) = 0;
};

// Bytes of one request's body taken from a BodyMemory; gives them back when it goes.
class BodyReservation {
 public:
  BodyReservation() = default;
  ~BodyReservation() { Reset(); }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  // Grows the reservation to at least `total` bytes; false (and unchanged) when the memory
  // cannot be had by `deadline`. Always true without a BodyMemory.
  bool GrowTo(BodyMemory* memory, size_t total, BodyMemory::Clock::time_point deadline);
  void Reset();
  size_t held() const { return held_; }

 private:
  BodyMemory* memory_ = nullptr;
  size_t held_ = 0;
};

}  // namespace vt::http
