#include "net/heap_trim.h"

#include <gtest/gtest.h>

namespace vt::net {
namespace {

TEST(TrimDue, AfterACrowdHasGone) {
  struct Case {
    size_t peak, live;
    bool due;
  };
  const Case cases[] = {
      {1000, 999, false},                     // one connection of many ends
      {1000, 501, false}, {1000, 500, true},  // half of the crowd gone
      {1000, 0, true},    {40, 20, false},    // half gone, but too few to be a crowd
      {64, 32, true},     {8, 0, true},       // the last of a small crowd
      {7, 0, false},      {1, 0, false},      // a quiet server's only connection
      {0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "peak " << c.peak << ", live " << c.live);
    EXPECT_EQ(TrimDue(c.peak, c.live), c.due);
  }
}

}  // namespace
}  // namespace vt::net
