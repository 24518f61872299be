// ASSERT_OK(expr) and EXPECT_OK(expr): the check that a base::Result (or base::Status) holds a
// value, which on failure prints the expression and the error's message, where
// ASSERT_TRUE(r.has_value()) prints only "false". The expression is evaluated once; more text can
// be streamed after it as after any assertion. For test sources only.
#pragma once

#include <gtest/gtest.h>

#include <concepts>

#include "base/result.h"

namespace vt::testing {

// Only for a Result: an optional or a bool does not carry an error to print.
template <typename R>
requires requires(const R& r) {
  { r.has_value() } -> std::same_as<bool>;
  { r.error() } -> std::convertible_to<const base::Error&>;
}
::testing::AssertionResult ResultIsOk(const char* expr, const R& result) {
  if (result.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << result.error().message();
}

}  // namespace vt::testing

#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::vt::testing::ResultIsOk, expr)
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::vt::testing::ResultIsOk, expr)
