/*
 * Checks the TCP probe against a real loopback listener, first open and then closed, and against
 * numbers outside 1 to 65535.
 */
#include "process/health.h"

#include <gtest/gtest.h>

#include "net/listener.h"
#include "testing/assert_ok.h"

namespace vt::process {
namespace {

TEST(CheckTCPTest, PassesOnlyWhileSomethingListens) {
  auto listener = net::Listener::Listen("127.0.0.1:0");
  ASSERT_OK(listener);
  const int port = (*listener)->port();
  EXPECT_TRUE(CheckTCP(port));
  listener->reset();
  EXPECT_FALSE(CheckTCP(port));
  // The last value, 4294967376, has 80 in its low 32 bits.
  for (int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{65536}, int64_t{1} << 32 | 80}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(CheckTCP(bad));
  }
}

}  // namespace
}  // namespace vt::process
