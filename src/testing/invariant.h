// EXPECT_BROKEN_INVARIANT(statement, what): the check that `statement` breaks the invariant
// `what` (base/invariant.h), whatever the build does with a broken one. Where a broken invariant
// stops the process (builds without NDEBUG, or with the test hooks), the statement must die
// naming it; elsewhere (the optimised dev build) it must go on having counted `what` once more.
// For test sources only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/invariant.h"

namespace vt::testing {

// How many times `what` was broken in this process.
inline uint64_t BrokenInvariantCount(std::string_view what) {
  for (const auto& [broken, n] : base::BrokenInvariantCounts()) {
    if (broken == what) return n;
  }
  return 0;
}

}  // namespace vt::testing

#define EXPECT_BROKEN_INVARIANT(statement, what)                                            \
  do {                                                                                      \
    if (::vt::base::BrokenInvariantStops()) {                                               \
      EXPECT_DEATH(statement, std::string("broken invariant: ") + std::string(what));       \
    } else {                                                                                \
      const uint64_t vt_broken_before = ::vt::testing::BrokenInvariantCount(what);          \
      statement;                                                                            \
      EXPECT_EQ(::vt::testing::BrokenInvariantCount(what), vt_broken_before + 1) << (what); \
    }                                                                                       \
  } while (0)
