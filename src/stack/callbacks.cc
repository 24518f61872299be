/*
 * Derives operation contexts by copying and narrowing, so that a derived one can end sooner than
 * its parent but not later, and answers whether the operation is over.
 */
#include "stack/callbacks.h"

#include <algorithm>

namespace vt::stack {

Context Context::WithCancel(std::function<bool()> cancelled) const {
  Context c = *this;
  if (!cancelled_) {
    c.cancelled_ = std::move(cancelled);
  } else {
    c.cancelled_ = [outer = cancelled_, inner = std::move(cancelled)] {
      return outer() || inner();
    };
  }
  return c;
}

Context Context::WithTimeout(base::Duration d) const {
  Context c = *this;
  const auto at = clock_->Monotonic() + d;
  // With 200 s left, asking for 600 s changes nothing; asking for 50 s shortens it.
  if (!c.deadline_ || at < *c.deadline_) c.deadline_ = at;
  return c;
}

bool Context::Done() const {
  if (deadline_ && clock_->Monotonic() >= *deadline_) return true;
  return cancelled_ && cancelled_();
}

std::optional<base::Duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  return std::max(base::Duration::zero(),
                  std::chrono::duration_cast<base::Duration>(*deadline_ - clock_->Monotonic()));
}

}  // namespace vt::stack
