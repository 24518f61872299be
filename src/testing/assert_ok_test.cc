/*
 * Runs both macros on success and on failure; the failures go through gtest's SPI macros, which
 * catch them and look for a substring of the message.
 */
#include "testing/assert_ok.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace vt::testing {
namespace {

base::Result<int> Found() { return 7; }
base::Result<int> Missing() { return base::NotFound("no such row"); }
base::Status Refused() { return base::PermissionDenied("not yours"); }

TEST(AssertOkTest, PassesOnAValue) {
  EXPECT_OK(Found());
  EXPECT_OK(base::Ok());
  ASSERT_OK(Found()) << "never printed";
}

TEST(AssertOkTest, AFailurePrintsTheExpressionAndTheError) {
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(Missing()), "Missing() failed: no such row");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(Refused()) << "while reading", "failed: not yours");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(Refused()) << "while reading", "while reading");
  // EXPECT_FATAL_FAILURE runs its statement in a static function, so it can name globals such as
  // Missing() but no locals.
  EXPECT_FATAL_FAILURE(ASSERT_OK(Missing()), "Missing() failed: no such row");
}

}  // namespace
}  // namespace vt::testing
