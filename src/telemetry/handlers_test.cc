/*
 * Checks the parts of the history endpoint that need no handler, service or store: reading a query
 * parameter, the status word for a sample count and the series text. The series text is compared
 * character for character with what the JSON writer makes of the same data, so the hand-written
 * form cannot drift from it unnoticed.
 */
#include "telemetry/handlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace vt::telemetry {
namespace {

TEST(HistoryQueryTest, IntQueryDefaultsAndLimits) {
  // An integer out of range lands on a limit, while text that does not fit an integer gives the
  // default, even when the number is far above the maximum. %2B is an encoded plus sign, so that
  // case reads "+5".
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
  // Half of 96 is 48, so 47 and 48 sit on either side of the line. Half of 3 rounds down to 1, so
  // a single sample is enough there.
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

// The series text against the same object built member by member and written by the JSON
// writer: every number form the writer has, shared and unshared bucket times, a name without
// points and one missing from the series.
TEST(HistorySeriesTextTest, SameTextAsTheJSONWriter) {
  const base::Time t0 = base::Time::FromUnix(1'766'000'000, 0);
  auto at = [&](int64_t ms) { return t0 + std::chrono::milliseconds(ms); };
  auto point = [&](int64_t from, int64_t to, double value, int64_t count) {
    return store::TelemetryPoint{at(from), at(to), value, count};
  };
  std::map<std::string, std::vector<store::TelemetryPoint>> series = {
      {"a", {point(0, 900, 0, 0), point(900, 1800, 12.5, 3), point(1800, 2700, -0.0, 1)}},
      {"b\"<c>", {point(0, 900, 1e-7, 1), point(900, 1800, 1e21, 2), point(1800, 2700, -3, 1)}},
      {"empty", {}},
      {"odd", {point(5, 7, 0.1 + 0.2, std::numeric_limits<int64_t>::max())}},
      {"not asked", {point(0, 1, 1, 1)}},
  };
  // Not in sorted order, so the comparison also shows that members follow this list and not the
  // order of the map.
  const std::vector<std::string> names = {"odd", "a", "missing", "b\"<c>", "empty"};
  base::Json want = base::Json::object();
  for (const std::string& name : names) {
    base::Json points = base::Json::array();
    for (const store::TelemetryPoint& p : series[name]) points.push_back(store::ToJSON(p));
    want[name] = std::move(points);
  }
  // The lookup with series[name] above has added an empty entry for this name. Without the erase,
  // a name the map lacks would go untested.
  series.erase("missing");
  auto got = HistorySeriesText(names, series);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, *base::WriteJSON(want));
  EXPECT_EQ(*HistorySeriesText({}, series), "{}");

  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    // The same point is overwritten on each pass, so one value at a time is bad, and it belongs to
    // a series that was asked for.
    series["a"][1].value = bad;
    auto failed = HistorySeriesText(names, series);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), base::WriteJSON(base::Json(bad)).error().message());
  }
}

}  // namespace
}  // namespace vt::telemetry
