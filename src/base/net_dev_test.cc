/*
 * Feeds the parser one sample with both heading lines and several irregular interface lines, then
 * compares each result with a table in file order.
 */
#include "base/net_dev.h"

#include <gtest/gtest.h>

#include <string>

namespace vt::base {
namespace {

TEST(NetDevTest, InterfaceLinesWithTheirFieldCountAndCounters) {
  const std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
      "    lo: 999 1 0 0 0 0 0 0 998 1 0 0 0 0 0 0\n"
      "wg0:1000 10 0 0 0 0 0 0 2000 20\n"
      " short: 1 2 3\n"
      "  bad: x 1 0 0 0 0 0 0 -5 1\n"
      "no colon here\n"
      "  last: 7 0 0 0 0 0 0 0 8 0 0 0 0 0 0 0";  // no final newline
  // "short" has no ninth field, so its tx is 0, while "bad" keeps its count of 10 although "x" and
  // "-5" both read as 0.
  struct Want {
    const char* name;
    size_t fields;
    uint64_t rx, tx;
  } want[] = {{"lo", 16, 999, 998},
              {"wg0", 10, 1000, 2000},
              {"short", 3, 1, 0},
              {"bad", 10, 0, 0},
              {"last", 16, 7, 8}};
  const auto got = ParseNetDevLines(text);
  // Must stop the test on a mismatch, since the loop indexes want by the size of got.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].fields, want[i].fields);
    EXPECT_EQ(got[i].rx_bytes, want[i].rx);
    EXPECT_EQ(got[i].tx_bytes, want[i].tx);
  }
  EXPECT_TRUE(ParseNetDevLines("").empty());
}

}  // namespace
}  // namespace vt::base
