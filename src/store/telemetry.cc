#include "store/telemetry.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "store/in_tx.h"

namespace vt::store {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// a - b in nanoseconds, saturated to the int64 range as a duration is.
int64_t NanosBetween(base::Time a, base::Time b) {
  const __int128 d = static_cast<__int128>(a.Unix() - b.Unix()) * kNanosPerSecond +
                     (a.Nanosecond() - b.Nanosecond());
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

base::Result<std::string> LabelsText(const std::map<std::string, std::string>& labels) {
  if (labels.empty()) return std::string("{}");
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : labels) j[k] = v;  // std::map: ascending keys
  return base::WriteJSON(j);
}

struct BucketAgg {
  double sum = 0;
  int64_t count = 0;
};

}  // namespace

nlohmann::ordered_json ToJSON(const TelemetryPoint& p) {
  return nlohmann::ordered_json{{"timestamp", base::TimeJSON(p.timestamp)},
                                {"bucket_end", base::TimeJSON(p.bucket_end)},
                                {"value", p.value},
                                {"count", p.count}};
}

base::Status RecordTelemetrySamples(Querier& db, const std::vector<TelemetrySample>& samples) {
  if (samples.empty()) return base::Ok();
  return InTransaction(
      db,
      [&](Querier& tx) -> base::Status {
        auto stmt = tx.Prepare(
            "INSERT INTO telemetry_samples (timestamp, name, labels_json, value, count, "
            "metric_type, service) VALUES (?, ?, ?, ?, ?, ?, ?)");
        if (!stmt) return base::Wrap(stmt.error(), "prepare telemetry insert");
        const base::Time now = tx.clock().Now();
        for (const TelemetrySample& s : samples) {
          if (s.name.empty() || !std::isfinite(s.value)) continue;
          auto labels = LabelsText(s.labels);
          if (!labels) return base::Wrap(labels.error(), "marshal telemetry labels");
          const std::vector<Value> params{
              s.timestamp.IsZero() ? now : s.timestamp,
              s.name,
              std::move(*labels),
              s.value,
              s.count <= 0 ? int64_t{1} : s.count,
              s.metric_type.empty() ? std::string("gauge") : s.metric_type,
              s.service.empty() ? std::string("vantrell") : s.service};
          base::Status st = stmt->Reset();
          if (st) st = stmt->BindAll(params);
          if (st) st = stmt->Run();
          if (!st) return base::Wrap(st.error(), fmt::format("insert telemetry sample {}", s.name));
        }
        return base::Ok();
      },
      {.begin = "begin telemetry insert", .commit = "commit telemetry samples"});
}

base::Result<std::map<std::string, std::vector<TelemetryPoint>>> QueryTelemetrySeries(
    Querier& db, const std::vector<std::string>& names, base::Time start, base::Time end,
    int64_t buckets) {
  std::map<std::string, std::vector<TelemetryPoint>> out;
  if (names.empty()) return out;
  buckets = std::clamp<int64_t>(buckets, 1, kMaxTelemetryBuckets);
  if (end.IsZero()) end = db.clock().Now();
  if (start.IsZero() || !(start < end)) start = end - std::chrono::hours(24);
  int64_t width = NanosBetween(end, start) / buckets;
  if (width < 1) width = kNanosPerSecond;

  // The distinct names in request order, each with its running totals per bucket.
  std::vector<std::string> distinct;
  for (const std::string& name : names) {
    if (std::find(distinct.begin(), distinct.end(), name) == distinct.end()) {
      distinct.push_back(name);
    }
  }
  std::vector<std::vector<BucketAgg>> aggs(distinct.size(),
                                           std::vector<BucketAgg>(static_cast<size_t>(buckets)));

  // The rows are read in time order through the timestamp index ("+name" keeps the planner off
  // the (name, timestamp) index): consecutive rows then share table pages, so each page of the
  // range is read once however many names are asked for, and each bucket adds its values in
  // time order. The CASE gives each row the position of its name, so no name text is read.
  std::string sql = "SELECT timestamp, CASE name";
  std::vector<Value> params;
  for (size_t i = 0; i < distinct.size(); ++i) {
    sql += fmt::format(" WHEN ? THEN {}", i);
    params.emplace_back(distinct[i]);
  }
  sql +=
      " END, value FROM telemetry_samples\n\t\tWHERE timestamp >= ? AND timestamp <= ?\n\t\tAND "
      "+name IN (";
  params.emplace_back(start);
  params.emplace_back(end);
  for (size_t i = 0; i < distinct.size(); ++i) {
    sql += i == 0 ? "?" : ",?";
    params.emplace_back(distinct[i]);
  }
  sql += ")\n\t\tORDER BY timestamp ASC";

  auto stmt = db.Prepare(sql);
  if (!stmt) return base::Wrap(stmt.error(), "query telemetry samples");
  if (auto st = stmt->BindAll(params); !st) {
    return base::Wrap(st.error(), "query telemetry samples");
  }
  bool first_step = true;
  while (true) {
    auto more = stmt->Step();
    if (!more) {
      // A failure at the first step is the query's own (it runs then); later ones are stepping.
      return base::Wrap(more.error(),
                        first_step ? "query telemetry samples" : "iterate telemetry samples");
    }
    first_step = false;
    if (!*more) break;
    Row& row = stmt->row();
    const base::Time t = row.Time(0);
    const int64_t which = row.Int(1);
    const double value = row.Double(2);
    if (!row.status()) return base::Wrap(row.status().error(), "scan telemetry sample");
    if (which < 0 || which >= static_cast<int64_t>(aggs.size())) continue;
    const int64_t idx = std::clamp<int64_t>(NanosBetween(t, start) / width, 0, buckets - 1);
    BucketAgg& agg = aggs[static_cast<size_t>(which)][static_cast<size_t>(idx)];
    agg.sum += value;
    ++agg.count;
  }

  for (size_t n = 0; n < distinct.size(); ++n) {
    const std::vector<BucketAgg>& agg = aggs[n];
    std::vector<TelemetryPoint> points(static_cast<size_t>(buckets));
    for (int64_t k = 0; k < buckets; ++k) {
      TelemetryPoint& p = points[static_cast<size_t>(k)];
      p.timestamp = start + std::chrono::nanoseconds(k * width);
      p.bucket_end = start + std::chrono::nanoseconds((k + 1) * width);
      const BucketAgg& a = agg[static_cast<size_t>(k)];
      if (a.count > 0) {
        p.value = a.sum / static_cast<double>(a.count);
        p.count = a.count;
      }
    }
    out.emplace(distinct[n], std::move(points));
  }
  return out;
}

base::Result<int64_t> CountTelemetrySamples(Querier& db, base::Time since) {
  auto n =
      since.IsZero()
          ? db.QueryInt("SELECT COUNT(*) FROM telemetry_samples")
          : db.QueryInt("SELECT COUNT(*) FROM telemetry_samples WHERE timestamp >= ?", {since});
  if (!n) return base::Wrap(n.error(), "count telemetry samples");
  return *n;
}

base::Status PruneTelemetrySamples(Querier& db, base::Time cutoff) {
  if (cutoff.IsZero()) return base::Ok();
  auto res = db.Exec("DELETE FROM telemetry_samples WHERE timestamp < ?", {cutoff});
  if (!res) return base::Wrap(res.error(), "prune telemetry samples");
  return base::Ok();
}

}  // namespace vt::store
