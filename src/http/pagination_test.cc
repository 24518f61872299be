/*
 * Runs query strings through both paging parsers and checks the window that PageOf cuts from a
 * list. The parser tests are tables: WithQuery wraps each string in a request, and the row states
 * the values expected after defaults and limits.
 */
#include "http/pagination.h"

#include <gtest/gtest.h>

#include <limits>

namespace vt::http {
namespace {

// Only raw_query varies between cases; it stays encoded, so decoding is exercised as well.
Request WithQuery(std::string q) {
  Request r;
  r.method = "GET";
  r.path = "/api/v1/projects";
  r.raw_query = std::move(q);
  return r;
}

TEST(ParsePaginationTest, DefaultsAndClamps) {
  struct Case {
    std::string query;
    int64_t page, per_page, offset;
  };
  // The last column is derived: page=3 with per_page=20 skips 20 * (3 - 1) = 40 rows.
  const Case cases[] = {
      {"", 1, 50, 0},
      {"page=3&per_page=20", 3, 20, 40},
      {"page=0", 1, 50, 0},
      {"page=-2", 1, 50, 0},
      {"page=abc", 1, 50, 0},
      {"per_page=0", 1, 50, 0},
      {"per_page=-5", 1, 50, 0},
      {"per_page=101", 1, 100, 0},
      {"per_page=100", 1, 100, 0},
      {"per_page=1&page=7", 7, 1, 6},
      {"per_page=+2", 1, 50, 0},                // "+" decodes to a blank, which does not parse
      {"per_page=%2B2", 1, 2, 0},               // an encoded plus sign does
      {"page=2&page=9", 2, 50, 50},             // the first value counts
      {"page=99999999999999999999", 1, 50, 0},  // outside int64
      {"page=1.5", 1, 50, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Pagination p = ParsePagination(WithQuery(c.query));
    EXPECT_EQ(p.page, c.page);
    EXPECT_EQ(p.per_page, c.per_page);
    EXPECT_EQ(p.Offset(), c.offset);
  }
}

TEST(ParsePaginationTest, HugePageClampsOffset) {
  // The largest page parses, but 100 times it does not fit in int64, so the offset must saturate
  // instead of wrapping.
  const Pagination p = ParsePagination(WithQuery("page=9223372036854775807&per_page=100"));
  EXPECT_EQ(p.Offset(), std::numeric_limits<int64_t>::max());
}

TEST(ParseLimitOffsetTest, DefaultsAndCaps) {
  struct Case {
    std::string query;
    int64_t def, max, limit, offset;
  };
  // An offset such as 9999 passes through unchanged, as only the limit has a maximum.
  const Case cases[] = {
      {"", 50, 200, 50, 0},
      {"limit=0", 50, 200, 50, 0},
      {"limit=-3", 50, 200, 50, 0},
      {"limit=abc", 50, 200, 50, 0},
      {"limit=1000", 50, 200, 200, 0},
      {"limit=10000", 50, 500, 500, 0},
      {"limit=7&offset=9999", 50, 200, 7, 9999},
      {"offset=-1", 50, 500, 50, 0},
      {"offset=+1", 50, 500, 50, 0},
      {"limit=+", 50, 200, 50, 0},
      {"limit=%2B12", 50, 200, 12, 0},
      {"", 300, 200, 200, 0},  // the maximum applies to the default too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const LimitOffset lo = ParseLimitOffset(WithQuery(c.query), c.def, c.max);
    EXPECT_EQ(lo.limit, c.limit);
    EXPECT_EQ(lo.offset, c.offset);
  }
}

TEST(PageOfTest, Windows) {
  const std::vector<int> items = {0, 1, 2, 3, 4};
  EXPECT_EQ(PageOf(items, 0, 2), (std::vector<int>{0, 1}));
  // The window is cut at the end of the list: 3 + 10 passes the size of 5, so two items remain.
  EXPECT_EQ(PageOf(items, 3, 10), (std::vector<int>{3, 4}));
  EXPECT_TRUE(PageOf(items, 5, 10).empty());
  EXPECT_TRUE(PageOf(items, 9999, 10).empty());
  // Adding offset and limit would overflow here. PageOf compares the limit with the one item left
  // after offset 4 and ends at the list's size.
  EXPECT_EQ(PageOf(items, 4, std::numeric_limits<int64_t>::max()), (std::vector<int>{4}));
}

}  // namespace
}  // namespace vt::http
