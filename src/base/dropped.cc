/*
 * Counts lost errors per kind in a process-wide table and logs each kind at most once a minute.
 * Drops inside that minute are held and reported with the next line written for the kind, so they
 * appear in the log only if a later drop comes.
 */
#include "base/dropped.h"

#include <chrono>
#include <map>

#include "base/log.h"
#include "base/mutex.h"

namespace vt::base {
namespace {

constexpr auto kLogInterval = std::chrono::minutes(1);

struct Kind {
  uint64_t count = 0;
  uint64_t held = 0;  // dropped since the last line written for this kind
  bool logged = false;
  std::chrono::steady_clock::time_point last{};
};

struct Drops {
  Mutex mu;
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, Kind, std::less<>> kinds VT_GUARDED_BY(mu);
};

Drops& State() {
  static Drops* drops = new Drops();  // never destroyed: drops may come during exit
  return *drops;
}

}  // namespace

void DropError(std::string_view what, const Error& err) {
  const auto now = std::chrono::steady_clock::now();
  uint64_t held = 0;
  bool write = false;
  {
    Drops& d = State();
    MutexLock lock(d.mu);
    auto it = d.kinds.find(what);
    if (it == d.kinds.end()) it = d.kinds.emplace(std::string(what), Kind{}).first;
    Kind& k = it->second;
    ++k.count;
    if (!k.logged || now - k.last >= kLogInterval) {
      write = true;
      held = k.held;
      k.held = 0;
      k.logged = true;
      k.last = now;
    } else {
      ++k.held;
    }
  }
  // The lock is released by now, so logging does not hold up other threads' drops.
  if (!write) return;
  // After a first line and three more drops within the minute, the next line says "3 more".
  if (held > 0) {
    Logf("lost {}: {} ({} more since the last report)", what, err.message(), held);
  } else {
    Logf("lost {}: {}", what, err.message());
  }
}

std::vector<std::pair<std::string, uint64_t>> DroppedErrorCounts() {
  Drops& d = State();
  MutexLock lock(d.mu);
  std::vector<std::pair<std::string, uint64_t>> out;
  out.reserve(d.kinds.size());
  for (const auto& [what, k] : d.kinds) out.emplace_back(what, k.count);
  return out;
}

}  // namespace vt::base
