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

// Whether a failed Result carries `code` and `reason`; on a mismatch (or a success) it prints
// what the result holds, message included, so tests check what callers branch on and leave the
// message text to the tests of replies that show it.
template <typename R>
requires requires(const R& r) {
  { r.has_value() } -> std::same_as<bool>;
  { r.error() } -> std::convertible_to<const base::Error&>;
}
::testing::AssertionResult ResultFailsWith(const char* expr, const char*, const char*,
                                           const R& result, base::ErrorCode code,
                                           base::ErrorReason reason) {
  if (result.has_value()) return ::testing::AssertionFailure() << expr << " succeeded";
  const base::Error& err = result.error();
  if (err.Is(code) && err.Is(reason)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << expr << " failed with code " << static_cast<int>(err.code()) << " and reason "
         << static_cast<int>(err.reason()) << " (expected " << static_cast<int>(code) << " and "
         << static_cast<int>(reason) << "): " << err.message();
}

}  // namespace vt::testing

// EXPECT_FAILS_WITH(result, base::ErrorCode::kX, base::ErrorReason::kY)
#define EXPECT_FAILS_WITH(expr, code, reason) \
  EXPECT_PRED_FORMAT3(::vt::testing::ResultFailsWith, expr, code, reason)

#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::vt::testing::ResultIsOk, expr)
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::vt::testing::ResultIsOk, expr)
