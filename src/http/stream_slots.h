// StreamSlots bounds the event streams (text/event-stream replies) held open at once by one
// owner: a signed-in user, or the client address of an anonymous request. A stream holds a
// worker thread for its life, so without a bound one account could hold any number of threads.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/mutex.h"

namespace vt::http {

class StreamSlots {
 public:
  explicit StreamSlots(size_t per_owner) : per_owner_(per_owner) {}
  StreamSlots(const StreamSlots&) = delete;
  StreamSlots& operator=(const StreamSlots&) = delete;

  // Takes a slot for `owner`; false (counted) when it holds per_owner already.
  bool Take(const std::string& owner);
  void Give(const std::string& owner);

  size_t held(const std::string& owner) const;
  uint64_t refused() const;

 private:
  const size_t per_owner_;
  mutable base::Mutex mu_;
  std::unordered_map<std::string, size_t> held_ VT_GUARDED_BY(mu_);
  uint64_t refused_ VT_GUARDED_BY(mu_) = 0;
};

}  // namespace vt::http
