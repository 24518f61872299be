// Telemetry store benchmark: stores samples in batches the way the collector does (one
// transaction and one prepared statement per batch) and reads 24-hour series of equal buckets
// the way the history endpoint does, on a real database file.
//
// The data look like the collector's: a fixed set of figure names sampled together every
// interval, one batch holding one or more collections. After the insert phase the table is
// filled up to the row total, and the series query runs over the last 24 hours of the data.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "store/store.h"
#include "store/telemetry.h"

namespace vt {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string dir;              // empty: a fresh temp dir, removed at the end
  int64_t samples = 1'000'000;  // stored in the timed insert phase
  int64_t batch = 1'000;
  int64_t rows = 2'000'000;  // table size for the query phase
  int64_t names = 20;        // figures per collection
  int64_t interval_s = 10;   // seconds between collections
  int64_t query_names = 7;   // figures per series request (the history endpoint reads 7)
  int64_t buckets = 96;
  int runs = 21;
};

void Usage() {
  std::fprintf(stderr,
               "usage: vt_telemetry_store_bench [--dir DIR] [--samples N] [--batch N] [--rows N]\n"
               "         [--names N] [--interval-seconds N] [--query-names N] [--buckets N]\n"
               "         [--runs N]\n");
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || i + 1 >= argc) return false;
    const std::string v = argv[++i];
    char* end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    const bool num = end != nullptr && *end == '\0' && n > 0;
    if (arg == "--dir") {
      o->dir = v;
    } else if (!num) {
      return false;
    } else if (arg == "--samples") {
      o->samples = n;
    } else if (arg == "--batch") {
      o->batch = n;
    } else if (arg == "--rows") {
      o->rows = n;
    } else if (arg == "--names") {
      o->names = n;
    } else if (arg == "--interval-seconds") {
      o->interval_s = n;
    } else if (arg == "--query-names") {
      o->query_names = n;
    } else if (arg == "--buckets") {
      o->buckets = n;
    } else if (arg == "--runs") {
      o->runs = static_cast<int>(n);
    } else {
      return false;
    }
  }
  return o->query_names <= o->names;
}

// Makes samples in time order: collection c holds one sample of every figure at start + c *
// interval. Values are deterministic; every fifth figure carries a label.
class Generator {
 public:
  Generator(const Options& o, base::Time start) : o_(o), start_(start) {
    for (int64_t i = 0; i < o.names; ++i) names_.push_back("figure_" + std::to_string(i));
  }
  std::vector<store::TelemetrySample> Next(int64_t n) {
    std::vector<store::TelemetrySample> out;
    out.reserve(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k, ++made_) {
      const int64_t collection = made_ / o_.names;
      const int64_t figure = made_ % o_.names;
      store::TelemetrySample s;
      s.timestamp = start_ + std::chrono::seconds(collection * o_.interval_s) +
                    std::chrono::milliseconds(figure);
      s.name = names_[static_cast<size_t>(figure)];
      seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
      s.value = static_cast<double>(seed_ >> 40) / 1000.0;
      if (figure % 5 == 0) s.labels = {{"mount", "/srv"}};
      out.push_back(std::move(s));
    }
    return out;
  }
  const std::vector<std::string>& names() const { return names_; }
  // The time of the last collection made so far.
  base::Time Last() const {
    return start_ + std::chrono::seconds(((made_ - 1) / o_.names) * o_.interval_s);
  }

 private:
  const Options& o_;
  base::Time start_;
  std::vector<std::string> names_;
  int64_t made_ = 0;
  uint64_t seed_ = 42;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User and system time of the process so far.
double CpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int Fail(const std::string& step, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", step.c_str(), err.message().c_str());
  return 1;
}

int Run(const Options& o, const std::string& dir) {
  auto opened = store::Store::Open(dir + "/bench.db");
  if (!opened) return Fail("open store", opened.error());
  store::Store& db = **opened;
  Generator gen(o, base::Time::FromUnix(1'800'000'000));

  // Insert phase: only the store calls are timed, not the making of the samples.
  Clock::duration spent{};
  const double cpu0 = CpuSeconds();
  double cpu_gen = 0;
  for (int64_t done = 0; done < o.samples; done += o.batch) {
    const double g0 = CpuSeconds();
    auto batch = gen.Next(std::min(o.batch, o.samples - done));
    cpu_gen += CpuSeconds() - g0;
    const auto t0 = Clock::now();
    if (auto st = store::RecordTelemetrySamples(db, batch); !st) return Fail("insert", st.error());
    spent += Clock::now() - t0;
  }
  const double insert_s = Seconds(spent);
  const double insert_cpu = CpuSeconds() - cpu0 - cpu_gen;
  std::printf(
      "insert: %lld samples in batches of %lld: %.2f s, %.0f samples/s (%.2f s of CPU, %.0f "
      "samples per CPU second)\n",
      static_cast<long long>(o.samples), static_cast<long long>(o.batch), insert_s,
      static_cast<double>(o.samples) / insert_s, insert_cpu,
      static_cast<double>(o.samples) / insert_cpu);

  // Fill up to the query phase's row total (not timed).
  auto stored = store::CountTelemetrySamples(db, base::Time());
  if (!stored) return Fail("count", stored.error());
  for (int64_t have = *stored; have < o.rows; have += 10'000) {
    auto batch = gen.Next(std::min<int64_t>(10'000, o.rows - have));
    if (auto st = store::RecordTelemetrySamples(db, batch); !st) return Fail("fill", st.error());
  }
  auto total = store::CountTelemetrySamples(db, base::Time());
  if (!total) return Fail("count", total.error());

  const base::Time end = gen.Last();
  const base::Time start = end - std::chrono::hours(24);
  std::vector<std::string> names(gen.names().begin(), gen.names().begin() + o.query_names);
  auto in_range =
      db.QueryInt("SELECT COUNT(*) FROM telemetry_samples WHERE timestamp >= ? AND timestamp <= ?",
                  {start, end});
  if (!in_range) return Fail("count range", in_range.error());

  std::vector<double> ms;
  std::vector<double> cpu_ms;
  int64_t counted = 0;
  for (int r = 0; r < o.runs; ++r) {
    const double c0 = CpuSeconds();
    const auto q0 = Clock::now();
    auto series = store::QueryTelemetrySeries(db, names, start, end, o.buckets);
    ms.push_back(Seconds(Clock::now() - q0) * 1000);
    cpu_ms.push_back((CpuSeconds() - c0) * 1000);
    if (!series) return Fail("query", series.error());
    counted = 0;
    for (const auto& [name, points] : *series) {
      for (const auto& p : points) counted += p.count;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu_ms.begin(), cpu_ms.end());
  std::printf(
      "query: 24 h in %lld buckets, %lld of %lld names, %lld samples read of %lld in range, "
      "%lld stored: median %.1f ms (min %.1f, max %.1f; median CPU %.1f ms) over %d runs\n",
      static_cast<long long>(o.buckets), static_cast<long long>(o.query_names),
      static_cast<long long>(o.names), static_cast<long long>(counted),
      static_cast<long long>(*in_range), static_cast<long long>(*total), ms[ms.size() / 2],
      ms.front(), ms.back(), cpu_ms[cpu_ms.size() / 2], o.runs);
  if (auto st = db.Close(); !st) return Fail("close", st.error());
  return 0;
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  vt::Options o;
  if (!vt::ParseArgs(argc, argv, &o)) {
    vt::Usage();
    return 2;
  }
  vt::base::SetLogSink([](vt::base::LogStream, std::string_view) {});  // migration lines
  std::string dir = o.dir;
  bool temp = false;
  if (dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/telemetry-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
    temp = true;
  }
  const int rc = vt::Run(o, dir);
  if (temp) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return rc;
}
