/*
 * Runs the telemetry store functions against the fixture's database and checks what they store and
 * read back. Most tests write a batch with RecordTelemetrySamples and then compare rows, series
 * points or counts with figures worked out in the test. Times hang off one fixed instant, t0_, so
 * bucket edges can be hit to the nanosecond. The two history tests also hold QueryTelemetryHistory
 * against other readings of the same rows: QueryTelemetrySeries and CountTelemetrySamples in one,
 * a plain loop over the samples in the other.
 */
#include "store/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "store/store_fixture.h"
#include "testing/assert_ok.h"

namespace vt::store {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using ::testing::HasSubstr;

// Adds a base instant, a sample builder and a row count to the store fixture. Tests that leave a
// sample's time zero rely on the fixture clock starting at t0_.
class TelemetryTest : public StoreFixture {
 protected:
  // 2027-01-15 08:00:00 UTC. The literal time texts in the tests are derived from it, so changing
  // it means changing them too.
  const base::Time t0_ = base::Time::FromUnix(1'800'000'000);

  // Leaves count at 0 and the type, service and labels empty, so samples built this way also pass
  // through the defaults applied on write.
  TelemetrySample At(base::Time t, std::string name, double value) {
    TelemetrySample s;
    s.timestamp = t;
    s.name = std::move(name);
    s.value = value;
    return s;
  }
  int64_t Rows() { return *db().QueryInt("SELECT COUNT(*) FROM telemetry_samples"); }
};

// Five samples go in and two come out: the unnamed, infinite and NaN ones are dropped without
// failing the batch, while the bare one is kept and completed.
TEST_F(TelemetryTest, BatchDropsUnnamedAndNonFiniteSamplesAndFillsDefaults) {
  TelemetrySample full = At(t0_ + nanoseconds(500'000'000), "disk", 2.5);
  // Given out of key order on purpose: std::map sorts them, so the stored JSON reads kind, name,
  // path.
  full.labels = {{"path", "/"}, {"kind", "root"}, {"name", "sda"}};
  full.count = 3;
  full.metric_type = "counter";
  full.service = "mail";
  TelemetrySample bare;  // no time, count 0, no type, service or labels
  bare.name = "cpu";
  bare.value = 1;
  ASSERT_OK(RecordTelemetrySamples(
      db(), {full, At(t0_, "", 1), bare, At(t0_, "inf", std::numeric_limits<double>::infinity()),
             At(t0_, "nan", std::nan(""))}));
  EXPECT_EQ(Rows(), 2);

  struct Stored {
    std::string timestamp, name, labels;
    double value;
    int64_t count;
    std::string type, service;
  };
  std::vector<Stored> rows;
  // Ordering by id gives insertion order, so row 0 is `full` and row 1 is `bare`, although `bare`
  // has the earlier stored time.
  ASSERT_OK(db().Query(
      "SELECT CAST(timestamp AS TEXT), name, labels_json, value, count, metric_type, service "
      "FROM telemetry_samples ORDER BY id",
      {}, [&](Row& r) {
        rows.push_back(
            {r.Text(0), r.Text(1), r.Text(2), r.Double(3), r.Int(4), r.Text(5), r.Text(6)});
        return r.status();
      }));
  ASSERT_EQ(rows.size(), 2u);
  // Half a second is written as ".5", not ".500000000", since trailing zeros of the fraction are
  // trimmed.
  EXPECT_EQ(rows[0].timestamp, "2027-01-15 08:00:00.5 +0000 UTC");
  EXPECT_EQ(rows[0].labels, R"({"kind":"root","name":"sda","path":"/"})");
  EXPECT_EQ(rows[0].count, 3);
  EXPECT_EQ(rows[0].type, "counter");
  EXPECT_EQ(rows[0].service, "mail");
  EXPECT_EQ(rows[1].timestamp, "2027-01-15 08:00:00 +0000 UTC");  // the clock's time
  EXPECT_EQ(rows[1].labels, "{}");
  EXPECT_EQ(rows[1].count, 1);
  EXPECT_EQ(rows[1].type, "gauge");
  EXPECT_EQ(rows[1].service, "vantrell");

  // An empty batch is a success, not an error.
  EXPECT_OK(RecordTelemetrySamples(db(), {}));
}

// Covers both ways a batch can be undone: by its own failure, and by the rollback of a transaction
// the caller already holds.
TEST_F(TelemetryTest, FailedBatchStoresNothing) {
  // A trigger makes the second insert of the batch fail.
  ASSERT_OK(
      db().Exec("CREATE TRIGGER refuse BEFORE INSERT ON telemetry_samples WHEN "
                "NEW.name = 'boom' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // RAISE(ABORT) undoes just the failing statement, so the first "ok" row would survive if the
  // inserts were not in one transaction. The zero row count below therefore proves the batch's own
  // rollback.
  auto st = RecordTelemetrySamples(db(), {At(t0_, "ok", 1), At(t0_, "boom", 2), At(t0_, "ok", 3)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "insert telemetry sample boom: refused");
  EXPECT_EQ(Rows(), 0);

  // Inside a caller's transaction the batch joins it and goes with its rollback.
  auto outer = db().Transaction([&](Tx& tx) -> base::Status {
    VT_TRY(RecordTelemetrySamples(tx, {At(t0_, "ok", 1)}));
    // Reading through tx sees the uncommitted row, which shows the insert did happen before the
    // rollback removes it.
    EXPECT_EQ(*tx.QueryInt("SELECT COUNT(*) FROM telemetry_samples"), 1);
    // Returning an error from the callback makes the outer transaction roll back, although the
    // batch inside it succeeded.
    return base::Internal("give up");
  });
  ASSERT_FALSE(outer);
  EXPECT_EQ(Rows(), 0);
}

// Table-driven check of how the range, bucket count and width are settled, and of which bucket a
// sample on an edge falls into. The index is offset / width, held to the last bucket.
TEST_F(TelemetryTest, BucketBoundaries) {
  struct Case {
    const char* name;
    base::Time start, end;
    int64_t buckets;
    // Measured from the start after settling, which differs from `start` when the case gives a
    // start that is not before its end.
    std::vector<nanoseconds> offsets;  // sample times after the settled start
    int64_t want_buckets;
    nanoseconds want_width;
    std::vector<int64_t> want_counts;  // per bucket
  };
  const base::Time end = t0_ + hours(24);
  // With 15-minute buckets, offset 0 goes to bucket 0 and 15 minutes to bucket 1. 24 hours would
  // be index 96 and is held to 95.
  std::vector<int64_t> day(96, 0);
  day[0] = 1, day[1] = 1, day[95] = 1;
  // 24 hours over 10000 buckets is 8.64 s each, so the sample at the range end computes index
  // 10000 and lands in 9999.
  std::vector<int64_t> capped(kMaxTelemetryBuckets, 0);
  capped.front() = 1, capped.back() = 1;
  // In the truncated case 10 ns / 3 gives a width of 3 ns: offsets 2, 3 and 9 compute indexes 0, 1
  // and 3, and the 3 is held to 2. In the next case 5 ns / 10 truncates to 0, the width becomes 1
  // s, and the three samples share bucket 0.
  const Case cases[] = {
      {"a huge count is held to the cap before allocating",
       t0_,
       end,
       std::numeric_limits<int64_t>::max(),
       {nanoseconds(0), hours(24)},
       kMaxTelemetryBuckets,
       nanoseconds(hours(24)) / kMaxTelemetryBuckets,
       capped},
      {"24 hours in 96 buckets",
       t0_,
       end,
       96,
       {nanoseconds(0), minutes(15), hours(24)},
       96,
       minutes(15),
       day},
      {"width truncated, high end held",
       t0_,
       t0_ + nanoseconds(10),
       3,
       {nanoseconds(2), nanoseconds(3), nanoseconds(9)},
       3,
       nanoseconds(3),
       {1, 1, 1}},
      {"width below 1ns becomes 1s",
       t0_,
       t0_ + nanoseconds(5),
       10,
       {nanoseconds(0), nanoseconds(4), nanoseconds(5)},
       10,
       std::chrono::seconds(1),
       {3, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"start after end, zero buckets",
       end + hours(1),
       end,
       0,
       {nanoseconds(0), hours(12), hours(24)},
       1,
       hours(24),
       {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so rows left from the previous case would be counted in this
    // one.
    ASSERT_OK(db().Exec("DELETE FROM telemetry_samples"));
    // Repeats the rule for a start not before the end, so that the expected times do not come from
    // the code under test.
    const base::Time start = c.start < c.end ? c.start : c.end - hours(24);
    std::vector<TelemetrySample> batch;
    for (const nanoseconds off : c.offsets) batch.push_back(At(start + off, "cpu", 1));
    // One nanosecond outside either end. The value 100 would also pull a bucket's mean away from 1
    // if such a sample leaked in.
    batch.push_back(At(start - nanoseconds(1), "cpu", 100));  // outside the range
    batch.push_back(At(c.end + nanoseconds(1), "cpu", 100));
    ASSERT_OK(RecordTelemetrySamples(db(), batch));

    auto series = QueryTelemetrySeries(db(), {"cpu"}, c.start, c.end, c.buckets);
    ASSERT_OK(series);
    const auto& points = series->at("cpu");
    ASSERT_EQ(static_cast<int64_t>(points.size()), c.want_buckets);
    std::vector<int64_t> counts;
    for (size_t k = 0; k < points.size(); ++k) {
      counts.push_back(points[k].count);
      EXPECT_EQ(points[k].timestamp, start + c.want_width * static_cast<int64_t>(k));
      // The last bucket ends at start + width * count, which may fall short of the range end: 9
      // ns, not 10, in the truncated case.
      EXPECT_EQ(points[k].bucket_end, start + c.want_width * static_cast<int64_t>(k + 1));
      EXPECT_EQ(points[k].value, points[k].count > 0 ? 1.0 : 0.0);
    }
    EXPECT_EQ(counts, c.want_counts);
  }
}

// Covers means, repeated and unknown names, the JSON form, default times and the query without
// names, in that order. The database is closed near the end, so checks that need rows must come
// before that.
TEST_F(TelemetryTest, SeriesMeansNamesAndEmptyRequests) {
  ASSERT_OK(RecordTelemetrySamples(
      db(), {At(t0_ + minutes(1), "cpu", 10), At(t0_ + minutes(2), "cpu", 20),
             At(t0_ + minutes(3), "mem", 7), At(t0_ + minutes(4), "disk", 99)}));
  auto series = QueryTelemetrySeries(db(), {"mem", "cpu", "idle", "cpu"}, t0_, t0_ + hours(1), 4);
  ASSERT_OK(series);
  ASSERT_EQ(series->size(), 3u);  // "cpu" asked twice gives one entry; "disk" not asked
  // Both samples fall in the first 15-minute bucket: (10 + 20) / 2 = 15.
  EXPECT_EQ(series->at("cpu")[0].value, 15);
  EXPECT_EQ(series->at("cpu")[0].count, 2);
  EXPECT_EQ(series->at("mem")[0].value, 7);
  // A name without samples still gets its full set of buckets, with value 0 and count 0.
  for (const TelemetryPoint& p : series->at("idle")) {
    EXPECT_EQ(p.value, 0);
    EXPECT_EQ(p.count, 0);
  }
  EXPECT_EQ(
      *base::WriteJSON(ToJSON(series->at("cpu")[1])),
      R"({"timestamp":"2027-01-15T08:15:00Z","bucket_end":"2027-01-15T08:30:00Z","value":0,"count":0})");

  // A zero end is the clock's now, a zero start the end minus a day.
  clock_.Set(t0_ + hours(2));
  // The range becomes t0_ - 22h to t0_ + 2h in two 12-hour buckets. The second starts at t0_ - 10h
  // and so holds both "cpu" samples.
  auto defaults = QueryTelemetrySeries(db(), {"cpu"}, base::Time(), base::Time(), 2);
  ASSERT_OK(defaults);
  EXPECT_EQ(defaults->at("cpu")[0].timestamp, t0_ + hours(2) - hours(24));
  EXPECT_EQ(defaults->at("cpu")[1].bucket_end, t0_ + hours(2));
  EXPECT_EQ(defaults->at("cpu")[1].count, 2);

  // No names: an empty result without touching the database (here, a closed one).
  ASSERT_OK(db().Close());
  auto none = QueryTelemetrySeries(db(), {}, t0_, t0_ + hours(1), 4);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // The same call with one name does fail, which shows that the success above came from skipping
  // the query and not from a database still open.
  auto closed = QueryTelemetrySeries(db(), {"cpu"}, t0_, t0_ + hours(1), 4);
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().message(), HasSubstr("query telemetry samples: database is closed"));
}

// Checks the combined read against fixed figures and against the two separate queries, including
// rows whose time is in a form the collector does not write.
TEST_F(TelemetryTest, HistoryReadsTheSeriesAndTheCountInOnePass) {
  const base::Time end = t0_ + hours(1);
  ASSERT_OK(RecordTelemetrySamples(
      db(), {At(t0_ - nanoseconds(1), "cpu", 100),                      // before the range: neither
             At(t0_, "cpu", 1), At(t0_, "mem", 2), At(t0_, "disk", 3),  // one time text
             At(t0_ + minutes(15) - nanoseconds(1), "mem", 4), At(t0_ + minutes(15), "cpu", 5),
             At(end, "cpu", 6), At(end + nanoseconds(1), "cpu", 100),  // after: counted only
             At(end + hours(1), "disk", 100)}));
  // Times the collector does not write: another layout, a blob (ordered after every text) and,
  // for a name not asked for, a text that is no time.
  ASSERT_OK(
      db().Exec("INSERT INTO telemetry_samples (timestamp, name, value) VALUES "
                "('2027-01-15 08:40:00', 'mem', 8), "
                "(CAST('2027-01-15 08:50:00 +0000 UTC' AS BLOB), 'cpu', 100), "
                "('2027-01-15 08:30:00 later', 'disk', 100)"));

  auto history = QueryTelemetryHistory(db(), {"cpu", "mem"}, t0_, end, 4);
  ASSERT_OK(history);
  // Eight of the nine batch samples are at or after t0_, and the three rows inserted by SQL also
  // compare as later than the start text: 8 + 3 = 11. The count needs no parsing of times, so the
  // blob and the unreadable text are in it.
  EXPECT_EQ(history->sample_count, 11);
  EXPECT_EQ(history->sample_count, *CountTelemetrySamples(db(), t0_));
  auto series = QueryTelemetrySeries(db(), {"cpu", "mem"}, t0_, end, 4);
  ASSERT_OK(series);
  ASSERT_EQ(history->series.size(), 2u);
  // "mem" has 2 and 4 in its first bucket, mean 3, and the 08:40 row in its third. The "cpu"
  // sample at the range end is held to the fourth bucket, and the blob row adds nothing to the
  // series.
  const std::map<std::string, std::vector<std::pair<double, int64_t>>> want = {
      {"cpu", {{1, 1}, {5, 1}, {0, 0}, {6, 1}}}, {"mem", {{3, 2}, {0, 0}, {8, 1}, {0, 0}}}};
  for (const auto& [name, buckets] : want) {
    SCOPED_TRACE(name);
    const std::vector<TelemetryPoint>& points = history->series.at(name);
    const std::vector<TelemetryPoint>& alone = series->at(name);
    ASSERT_EQ(points.size(), buckets.size());
    ASSERT_EQ(alone.size(), buckets.size());
    for (size_t k = 0; k < buckets.size(); ++k) {
      EXPECT_EQ(points[k].value, buckets[k].first);
      EXPECT_EQ(points[k].count, buckets[k].second);
      EXPECT_EQ(alone[k].value, points[k].value);
      EXPECT_EQ(alone[k].count, points[k].count);
      EXPECT_EQ(points[k].timestamp, t0_ + minutes(15) * static_cast<int64_t>(k));
    }
  }

  // No names: no series, still the count.
  auto count_only = QueryTelemetryHistory(db(), {}, t0_, end, 4);
  ASSERT_OK(count_only);
  EXPECT_TRUE(count_only->series.empty());
  EXPECT_EQ(count_only->sample_count, 11);

  // A text that is no time fails the query once its name is asked for.
  ASSERT_OK(
      db().Exec("UPDATE telemetry_samples SET name = 'cpu' WHERE name = 'disk' AND "
                "timestamp = '2027-01-15 08:30:00 later'"));
  // Renaming the row is enough to break the query: a time is parsed for names that were asked for,
  // so the same text did no harm as "disk".
  auto broken = QueryTelemetryHistory(db(), {"cpu"}, t0_, end, 4);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), HasSubstr("scan telemetry sample: "));
}

// The history against a straightforward reading of the same samples: every sample of the range
// in time order (stored order among equal times), bucketed by its offset from the start. The
// names include pairs whose last bytes and length agree, short ones, enough of them that the
// name look-up grows, and names not asked for; the samples fall on the range's edges, on bucket
// boundaries, just outside the range and, in a gap, nowhere.
TEST_F(TelemetryTest, HistoryMatchesAStraightforwardReading) {
  std::vector<std::string> asked = {"x_cpu_percent", "y_cpu_percent", "a", "bb"};
  for (int i = 0; i < 20; ++i) asked.push_back("figure_" + std::to_string(i));
  const std::vector<std::string> others = {"z_cpu_percent", "b", "figure_99"};
  const base::Time end = t0_ + hours(6);
  const int64_t buckets = 7;  // a width that does not divide the range
  // Truncated to 3085714285714 ns, so seven widths fall 2 ns short of six hours and a sample at
  // the range end computes index 7, held to 6.
  const int64_t width = nanoseconds(hours(6)).count() / buckets;
  std::vector<TelemetrySample> batch;
  uint64_t seed = 1;
  for (int i = 0; i < 800; ++i) {
    // A fixed-seed generator with wrapping unsigned arithmetic, so each run builds the same 800
    // samples. Different bit ranges of the seed pick the group, the name and the offset.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const bool other = (seed >> 60) % 4 == 0;
    const std::string& name =
        other ? others[(seed >> 40) % others.size()] : asked[(seed >> 40) % asked.size()];
    // Within the range, but none in its third bucket; a few on exact edges.
    int64_t off = static_cast<int64_t>((seed >> 8) % static_cast<uint64_t>(buckets * width));
    if (i % 50 == 0) off = (i / 50 % buckets) * width;
    // Moves samples out of the bucket with index 2 into the next one, exact edges included, which
    // leaves the gap checked at the end.
    if (off / width == 2) off += width;
    batch.push_back(At(t0_ + nanoseconds(off), name, static_cast<double>(i % 17) * 0.1 - 0.5));
  }
  for (const std::string& name : {asked[0], asked[1], asked[2]}) {
    batch.push_back(At(t0_, name, 1.25));
    batch.push_back(At(end, name, 2.5));
    batch.push_back(At(t0_ - nanoseconds(1), name, 100));  // before the range: neither
    batch.push_back(At(end + nanoseconds(1), name, 100));  // after it: counted only
  }
  ASSERT_OK(RecordTelemetrySamples(db(), batch));

  std::map<std::string, std::vector<std::pair<double, int64_t>>> want;
  // Each asked name starts with zeroed buckets, so a name that drew no sample is still expected in
  // the result.
  for (const std::string& name : asked) want[name].assign(buckets, {0, 0});
  std::vector<TelemetrySample> ordered = batch;
  // Doubles are compared exactly below and their sums depend on the order of addition, so equal
  // times must keep their stored order here.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& x, const auto& y) { return x.timestamp < y.timestamp; });
  int64_t count = 0;
  for (const TelemetrySample& s : ordered) {
    if (s.timestamp < t0_) continue;
    // Counted before the end and name checks: the count takes in samples after the range and names
    // not asked for.
    ++count;
    if (end < s.timestamp || !want.count(s.name)) continue;
    const int64_t k = std::min<int64_t>((s.timestamp - t0_).count() / width, buckets - 1);
    want[s.name][k].first += s.value;
    ++want[s.name][k].second;
  }

  auto history = QueryTelemetryHistory(db(), asked, t0_, end, buckets);
  ASSERT_OK(history);
  EXPECT_EQ(history->sample_count, count);
  ASSERT_EQ(history->series.size(), asked.size());
  for (const std::string& name : asked) {
    SCOPED_TRACE(name);
    const std::vector<TelemetryPoint>& points = history->series.at(name);
    ASSERT_EQ(points.size(), static_cast<size_t>(buckets));
    for (int64_t k = 0; k < buckets; ++k) {
      const auto [sum, n] = want[name][k];
      EXPECT_EQ(points[k].count, n);
      // The want table holds sums, so the mean is taken here, with 0 for an empty bucket to avoid
      // dividing by zero.
      EXPECT_EQ(points[k].value, n > 0 ? sum / static_cast<double>(n) : 0);
      EXPECT_EQ(points[k].timestamp, t0_ + nanoseconds(k * width));
      EXPECT_EQ(points[k].bucket_end, t0_ + nanoseconds((k + 1) * width));
    }
    EXPECT_EQ(points[2].count, 0);  // the gap
  }
}

// Pruning and counting share one boundary: a sample exactly at the given time is counted and is
// kept by a prune, while one a nanosecond earlier is neither.
TEST_F(TelemetryTest, PruneAndCountAtTheCutOff) {
  const base::Time t = t0_ + hours(1);
  ASSERT_OK(RecordTelemetrySamples(
      db(), {At(t - nanoseconds(1), "a", 1), At(t, "a", 2), At(t + minutes(1), "a", 3)}));
  EXPECT_EQ(*CountTelemetrySamples(db(), base::Time()), 3);
  EXPECT_EQ(*CountTelemetrySamples(db(), t), 2);
  ASSERT_OK(PruneTelemetrySamples(db(), base::Time()));
  EXPECT_EQ(Rows(), 3);
  ASSERT_OK(PruneTelemetrySamples(db(), t));
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(*CountTelemetrySamples(db(), base::Time()), 2);
  // The sample before the cut-off had value 1, so this shows that the right row went.
  EXPECT_EQ(*db().QueryInt("SELECT COUNT(*) FROM telemetry_samples WHERE value = 1"), 0);
}

}  // namespace
}  // namespace vt::store
