// Invariants: statements the code relies on and that no outside input can break, such as a
// connection released once, a UID handed out once, a transaction ended at the depth it began.
// VT_INVARIANT(cond, what) checks one. When it does not hold, the broken invariant is logged
// with its place; in test and debug builds the process then stops (so a test that breaks one
// fails at once, at the line that broke it), while a release build goes on, having counted it
// under broken_invariants_total{what} on /metrics. `what` is a fixed text (it becomes a label).
// Never use it for outside input: that is checked and refused with an error.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::base {

// True where a broken invariant stops the process: builds without NDEBUG and builds with the test
// hooks.
bool BrokenInvariantStops();

// Logs and counts the broken invariant `what` at `file`:`line`, then stops the process where
// BrokenInvariantStops() holds.
void BrokenInvariant(std::string_view what, const char* file, int line);

// Every `what` broken so far with its count, in ascending order of `what`.
std::vector<std::pair<std::string, uint64_t>> BrokenInvariantCounts();

}  // namespace vt::base

#define VT_INVARIANT(cond, what)                               \
  do {                                                         \
    if (!(cond)) [[unlikely]]                                  \
      ::vt::base::BrokenInvariant((what), __FILE__, __LINE__); \
  } while (0)
