/*
 * Runs the Service against a real store in a temporary directory, a fake clock and a host with
 * steady figures. The number of stored sample rows serves as the measure of how many collections
 * took place, so a cached answer shows up as an unchanged count. Time moves only when a test
 * advances the clock, which lets the cache age, the interval and the six-hour prune be checked
 * exactly.
 */
#include "telemetry/service.h"

#include <gtest/gtest.h>

#include "store/store.h"
#include "store/telemetry.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vt::telemetry {
namespace {

// Answers with enough for a collection without notes; the load file it lacks is left out silently.
class QuietHost final : public HostReader {
 public:
  uint64_t ticks = 1000;
  base::Result<std::string> ReadProc(std::string_view name) override {
    if (name == "/proc/stat") {
      // The counters must move between reads, or the second CPU reading would stay "warming". Each
      // read adds 100 ticks, half of them idle.
      ticks += 100;
      return "cpu " + std::to_string(ticks / 2) + " 0 0 " + std::to_string(ticks / 2) + " 0\n";
    }
    if (name == "/proc/meminfo") return std::string("MemTotal: 1000 kB\nMemAvailable: 500 kB\n");
    if (name == "/proc/net/dev") return std::string("Inter-|\n face |\n");
    return base::NotFound("missing");
  }
  std::string OperState(std::string_view) override { return ""; }
  base::Result<FilesystemUsage> StorageUsage(const std::string&, bool* exists) override {
    *exists = true;
    return FilesystemUsage{.total = 100, .free = 40};
  }
  std::string Hostname() override { return "h"; }
  int64_t Cores() override { return 2; }
  ProcessFigures Process() override { return {}; }
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(dir_.Join("t.db"), {.clock = &clock_});
    ASSERT_OK(s);
    store_ = std::move(*s);
  }
  // The zero time as lower bound counts the whole table. A failed count gives -1, which cannot be
  // mistaken for an empty table.
  int64_t Rows() { return store::CountTelemetrySamples(*store_, base::Time()).value_or(-1); }
  ServiceOptions Options() { return {.store = store_.get(), .clock = &clock_, .host = &host_}; }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  QuietHost host_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(ServiceTest, CacheServesFiveSecondsThenCollectsAgain) {
  Service svc(Options());
  const Reading first = svc.Snapshot();
  EXPECT_EQ(first.snapshot->cpu.sample_status, "warming");
  const int64_t per_collection = Rows();
  EXPECT_EQ(per_collection, 12);  // the root file system only, measured

  clock_.Advance(std::chrono::seconds(1));
  const Reading cached = svc.Snapshot();
  EXPECT_EQ(cached.snapshot, first.snapshot);  // the same shared reading
  EXPECT_EQ(cached.freshness.age_seconds, 1);
  EXPECT_EQ(Rows(), per_collection);

  // The reading is now 1 + 5 = 6 seconds old, past the cache age. Being served from the cache a
  // second ago did not renew it.
  clock_.Advance(std::chrono::seconds(5));
  const Reading fresh = svc.Snapshot();
  EXPECT_NE(fresh.snapshot->collected_at, first.snapshot->collected_at);
  EXPECT_EQ(fresh.snapshot->cpu.sample_status, "ready");
  EXPECT_EQ(Rows(), 2 * per_collection);
  // The earlier reading is untouched by the new one.
  EXPECT_EQ(first.snapshot->cpu.sample_status, "warming");
}

TEST_F(ServiceTest, FreshnessStaleAfterThirtySeconds) {
  const base::Time t = base::Time::FromUnix(100);
  // Exactly 30 seconds is still fresh. A reading dated after the present, as when the clock was
  // set back, has age 0 and not a negative one.
  EXPECT_FALSE(FreshnessAt(t, t + std::chrono::seconds(30)).stale);
  EXPECT_TRUE(FreshnessAt(t, t + std::chrono::seconds(31)).stale);
  EXPECT_EQ(FreshnessAt(t, t - std::chrono::seconds(3)).age_seconds, 0);
}

TEST_F(ServiceTest, IntervalAndRetentionFloors) {
  struct Case {
    int64_t interval, days;
    // Zero and negative settings select the defaults, while a small positive interval is raised to
    // the floor of 5.
    int64_t want_interval_s, want_days;
  } cases[] = {{3, 0, 5, 30}, {0, -1, 15, 30}, {20, 2, 20, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    config::Config cfg;
    cfg.telemetry_interval_seconds = c.interval;
    cfg.telemetry_retention_days = c.days;
    EXPECT_EQ(IntervalFor(&cfg), std::chrono::seconds(c.want_interval_s));
    EXPECT_EQ(RetentionFor(&cfg), std::chrono::hours(24 * c.want_days));
  }
  EXPECT_EQ(IntervalFor(nullptr), std::chrono::seconds(15));
}

TEST_F(ServiceTest, WithoutStoreNothingIsWritten) {
  ServiceOptions o = Options();
  o.store = nullptr;
  Service svc(o);
  const Reading r = svc.Snapshot();
  EXPECT_FALSE(r.snapshot->projects);
  EXPECT_EQ(r.snapshot->runtime.services, 0);
  EXPECT_TRUE(r.snapshot->notes.empty());
  // Counts the fixture's own store, which this Service was not given.
  EXPECT_EQ(Rows(), 0);
}

TEST_F(ServiceTest, FailedHistoryWriteLeavesANote) {
  Service svc(Options());
  // Removing the table makes only the history write fail; the reading is still returned, with the
  // failure as its single note.
  ASSERT_OK(store_->Exec("DROP TABLE telemetry_samples"));
  const Reading r = svc.Snapshot();
  ASSERT_EQ(r.snapshot->notes.size(), 1u);
  EXPECT_TRUE(r.snapshot->notes[0].starts_with("telemetry history write failed: "))
      << r.snapshot->notes[0];
  EXPECT_EQ(r.ToJSON()["notes"].size(), 1u);
}

TEST_F(ServiceTest, CollectorTaskCollectsEachIntervalAndPrunes) {
  // Declared before the Service, which keeps a plain pointer to it and so must be destroyed first.
  config::Config cfg;
  cfg.telemetry_interval_seconds = 10;
  cfg.telemetry_retention_days = 1;
  ServiceOptions o = Options();
  o.cfg = &cfg;
  Service svc(o);
  svc.Start();
  // The task sleeps only after finishing a pass, so waiting for its next sleep makes the row count
  // stable before it is read.
  ASSERT_TRUE(clock_.AwaitSleeps(1));
  const int64_t per = Rows();  // the root file system and the engine's data directory
  // Two more than the 12 rows of a collection with the root file system alone, for the second
  // storage root.
  EXPECT_EQ(per, 14);
  clock_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(clock_.AwaitSleeps(2));
  EXPECT_EQ(Rows(), 2 * per);
  // An old row goes at the six-hourly prune; the ticks missed meanwhile give one collection.
  store::TelemetrySample old{
      .timestamp = clock_.Now() - std::chrono::hours(48), .name = "x", .value = 1};
  ASSERT_OK(store::RecordTelemetrySamples(*store_, {old}));
  EXPECT_EQ(Rows(), 2 * per + 1);
  // Makes both the prune and a collection due in one wake-up. The prune removes the old row, by
  // then 54 hours old against a retention of 24, and keeps the two earlier collections of about 6
  // hours; the single new collection brings the count to 3 * 14 = 42.
  clock_.Advance(std::chrono::hours(6));
  ASSERT_TRUE(clock_.AwaitSleeps(3));
  svc.Stop();
  EXPECT_EQ(Rows(), 3 * per);
}

}  // namespace
}  // namespace vt::telemetry
