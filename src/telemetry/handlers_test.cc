#include "telemetry/handlers.h"

#include <gtest/gtest.h>

namespace vt::telemetry {
namespace {

TEST(HistoryQueryTest, IntQueryDefaultsAndLimits) {
  struct Case {
    std::string query;
    int64_t want;
  } cases[] = {{"", 24},          {"hours=", 24},         {"hours=abc", 24},
               {"hours=0", 1},    {"hours=100000", 8760}, {"hours=6&hours=9", 6},
               {"hours=%2B5", 5}, {"hours=7.5", 24},      {"hours=99999999999999999999", 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Request r;
    r.raw_query = c.query;
    EXPECT_EQ(IntQuery(r, "hours", 24, 1, 8760), c.want);
  }
}

TEST(HistoryQueryTest, StatusByCountAgainstHalfTheBuckets) {
  struct Case {
    int64_t count, buckets;
    std::string_view want;
  } cases[] = {{0, 96, "unavailable"}, {47, 96, "partial"},   {48, 96, "historical"},
               {1, 3, "historical"},   {0, 3, "unavailable"}, {143, 288, "partial"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(HistoryStatus(c.count, c.buckets), c.want);
  }
}

}  // namespace
}  // namespace vt::telemetry
