#include "net/heap_trim.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>

#include "base/sanitizers.h"
#if VT_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace vt::net {

void ReturnFreedMemory() {
  static std::atomic<unsigned> asks{0};
  if (asks.fetch_add(1) != 0) return;  // the trimming thread will see this ask
  for (;;) {
#if VT_ASAN
    // Under the address sanitizer the heap is its allocator's, which keeps freed blocks in a
    // quarantine and its free pages until told otherwise.
    __sanitizer_purge_allocator();
#else
    ::malloc_trim(0);
#endif
    unsigned seen = 1;
    if (asks.compare_exchange_strong(seen, 0)) return;
    asks.store(1);
  }
}

bool TrimDue(size_t peak, size_t live) {
  constexpr size_t kTrimDrop = 32;  // fewer gone is no crowd
  constexpr size_t kTrimLast = 8;
  const size_t gone = peak - std::min(peak, live);
  return (gone >= kTrimDrop && gone * 2 >= peak) || (live == 0 && gone >= kTrimLast);
}

void LiveCount::Started() {
  base::MutexLock lock(mu_);
  ++live_;
  peak_ = std::max(peak_, live_);
}

void LiveCount::Ended() {
  bool trim = false;
  {
    base::MutexLock lock(mu_);
    if (live_ > 0) --live_;
    trim = TrimDue(peak_, live_);
    if (trim) peak_ = live_;
  }
  if (trim) ReturnFreedMemory();
}

}  // namespace vt::net
