// Giving freed heap memory back to the system after a crowd of connections has gone. While a
// load lasts every connection holds its buffers (TLS state, input); once they end, what they
// freed stays with the allocator's per-thread arenas and the resident set would stay at the
// load's peak. Thread-safe.
#pragma once

#include <cstddef>

#include "base/mutex.h"

namespace vt::net {

// Trims the heap (malloc_trim; under the address sanitizer, its allocator's purge). One thread
// trims at a time; a call made while it trims makes it trim once more, so the last release of a
// burst is always followed by a trim.
void ReturnFreedMemory();

// Whether the heap is to be trimmed as a connection ends, leaving `live` of the `peak` live
// connections seen since the last trim: whenever the count has fallen by half of its peak (and
// by 32 at least, so a quiet server never trims on every close), and once more when the last
// connection of a crowd of 8 or more has gone.
bool TrimDue(size_t peak, size_t live);

// Counts live connections and trims the heap once a crowd of them has gone (TrimDue).
class LiveCount {
 public:
  void Started();
  void Ended();

 private:
  base::Mutex mu_;
  size_t live_ VT_GUARDED_BY(mu_) = 0;
  size_t peak_ VT_GUARDED_BY(mu_) = 0;  // The most live connections since the last trim.
};

}  // namespace vt::net
