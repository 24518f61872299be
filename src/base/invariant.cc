/*
 * Tallies broken invariants by their text in one process-wide map under a mutex, logs each break,
 * and aborts in builds that stop.
 */
#include "base/invariant.h"

#include <stdlib.h>

#include <map>

#include "base/log.h"
#include "base/mutex.h"

namespace vt::base {
namespace {

struct Broken {
  Mutex mu;
  std::map<std::string, uint64_t, std::less<>> counts VT_GUARDED_BY(mu);
};

Broken& State() {
  static Broken* broken = new Broken();  // never destroyed: checks may run during exit
  return *broken;
}

}  // namespace

bool BrokenInvariantStops() {
#if !defined(NDEBUG) || defined(VT_TEST_HOOKS)
  return true;
#else
  return false;
#endif
}

void BrokenInvariant(std::string_view what, const char* file, int line) {
  {
    // The block ends the lock before logging, so the mutex is not held during Logf or abort.
    Broken& b = State();
    MutexLock lock(b.mu);
    // The transparent comparator finds a string_view without building a string.
    auto it = b.counts.find(what);
    if (it == b.counts.end()) it = b.counts.emplace(std::string(what), 0).first;
    ++it->second;
  }
  Logf("broken invariant: {} ({}:{})", what, file, line);
  if (BrokenInvariantStops()) abort();
}

std::vector<std::pair<std::string, uint64_t>> BrokenInvariantCounts() {
  Broken& b = State();
  MutexLock lock(b.mu);
  return {b.counts.begin(), b.counts.end()};
}

}  // namespace vt::base
