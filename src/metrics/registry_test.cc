/*
 * These tests fix the exact exposition text, down to the order of families, series and lines, by
 * comparing whole strings where the output is small enough and searching for single lines where it
 * is not. A test that needs a registry builds its own, so no series carries over from one to the
 * next. Series values are also read back directly through the family reference that Register
 * returns.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vt::metrics {
namespace {

TEST(RegistryTest, VectorWithoutSeriesExportsNothingAndScalarExportsZero) {
  Registry r;
  r.Register("requests_total", "Requests", Type::kCounter, {"method"});
  r.Register("active", "Active things", Type::kGauge);
  // The labelled counter was never given a method value, so even its HELP and TYPE lines must be
  // absent.
  EXPECT_EQ(r.Expose(), "# HELP active Active things\n# TYPE active gauge\nactive 0\n");
}

TEST(RegistryTest, SeriesSortedByLabelValuesAndEscaped) {
  Registry r;
  Family& f = r.Register("health", "Health (1=ok)\\ with\nnewline", Type::kGauge, {"c", "i"});
  f.Set({"web", "img:1"}, 1);
  // Set second but expected first: the series map is keyed by the vector of label values, and
  // "api" sorts before "web".
  f.Set({"api", "quote\"back\\slash\nline"}, -1);
  f.Set({"web", "img:1"}, 0.5);  // replaces
  EXPECT_EQ(r.Expose(),
            "# HELP health Health (1=ok)\\\\ with\\nnewline\n"
            "# TYPE health gauge\n"
            "health{c=\"api\",i=\"quote\\\"back\\\\slash\\nline\"} -1\n"
            "health{c=\"web\",i=\"img:1\"} 0.5\n");
  EXPECT_EQ(f.SeriesCount(), 2u);
}

TEST(RegistryTest, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  Registry r;
  Family& h = r.Register("dur", "Duration", Type::kHistogram, {"op"}, {0.1, 1});
  // 0.1 lies exactly on a bound and counts under it, so le="0.1" holds 2; 0.5 makes le="1" 3 and
  // 3.0 reaches only +Inf, giving 4.
  for (double v : {0.05, 0.1, 0.5, 3.0}) h.Observe({"q"}, v);
  EXPECT_EQ(r.Expose(),
            "# HELP dur Duration\n# TYPE dur histogram\n"
            "dur_bucket{op=\"q\",le=\"0.1\"} 2\n"
            "dur_bucket{op=\"q\",le=\"1\"} 3\n"
            "dur_bucket{op=\"q\",le=\"+Inf\"} 4\n"
            "dur_sum{op=\"q\"} 3.65\n"
            "dur_count{op=\"q\"} 4\n");
  EXPECT_EQ(h.Value({"q"}), 4);
}

TEST(RegistryTest, DefaultBucketsAndWrongUsesIgnored) {
  Registry r;
  Family& h = r.Register("d", "D", Type::kHistogram);
  // 20 is above the largest default bound, 10, so only the +Inf bucket may count it.
  h.Observe({}, 20);
  h.Set({}, 5);             // not a gauge
  h.Observe({"extra"}, 1);  // wrong label count
  const std::string text = r.Expose();
  EXPECT_NE(text.find("d_bucket{le=\"0.005\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("d_bucket{le=\"10\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("d_bucket{le=\"+Inf\"} 1\n"), std::string::npos);
  // Still 1, so neither the Set nor the call with a surplus label added an observation.
  EXPECT_EQ(h.Value({}), 1);

  Family& c = r.Register("c_total", "C", Type::kCounter);
  c.Add({}, 2);
  c.Add({}, -1);  // counters never go down
  EXPECT_EQ(c.Value({}), 2);
  // Registering a name again returns the first family.
  EXPECT_EQ(&r.Register("c_total", "other", Type::kGauge), &c);
}

TEST(RegistryTest, FormatValue) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.25, "0.25"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatValue(c.v), c.want);
  }
}

}  // namespace
}  // namespace vt::metrics
