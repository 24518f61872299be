#include "store/telemetry.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "store/in_tx.h"
#include "store/time_text.h"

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

// A series query's range after its defaults: the bucket count held to its limits, a zero end
// made now, a start that is zero or not before the end made the end minus 24 hours.
struct SeriesRange {
  base::Time start, end;
  int64_t buckets = 1;
  int64_t width = 1;  // nanoseconds
};

SeriesRange SettleRange(Querier& db, base::Time start, base::Time end, int64_t buckets) {
  SeriesRange r;
  r.buckets = std::clamp<int64_t>(buckets, 1, kMaxTelemetryBuckets);
  r.end = end.IsZero() ? db.clock().Now() : end;
  r.start = start.IsZero() || !(start < r.end) ? r.end - std::chrono::hours(24) : start;
  r.width = NanosBetween(r.end, r.start) / r.buckets;
  if (r.width < 1) r.width = kNanosPerSecond;
  return r;
}

// The last 8 bytes of `s` (all of a shorter one) plus its length, as one number: equal texts
// give equal numbers.
uint64_t Tail(std::string_view s) {
  uint64_t v = 0;
  if (s.size() >= sizeof v) {
    std::memcpy(&v, s.data() + s.size() - sizeof v, sizeof v);
  } else if (!s.empty()) {
    std::memcpy(&v, s.data(), s.size());
  }
  return v + s.size();
}

// The running totals of the requested series while rows of (timestamp, name, value) arrive in
// time order from a statement whose rows start at the range start; rows of other names, and
// rows after the range end, are passed over. Consecutive rows mostly share their time text (one
// collection stores all its figures at one time), so the text is parsed only when it changes.
class SeriesBuilder {
 public:
  SeriesBuilder(const std::vector<std::string>& names, const SeriesRange& range)
      : range_(range), end_text_(FormatStoreTime(range.end)) {
    for (const std::string& name : names) {
      if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
    }
    // At least four slots a name, so most look-ups end at their first slot.
    size_t slots = 16;
    while (slots < names_.size() * 4) slots *= 2;
    mask_ = slots - 1;
    slot_tails_.assign(slots, 0);
    slot_names_.assign(slots, 0);
    for (size_t n = 0; n < names_.size(); ++n) {
      const uint64_t tail = Tail(names_[n]);
      size_t slot = SlotOf(tail);
      while (slot_names_[slot] != 0) slot = (slot + 1) & mask_;
      slot_tails_[slot] = tail;
      slot_names_[slot] = n + 1;
    }
    const size_t cells = names_.size() * static_cast<size_t>(range_.buckets);
    sums_.assign(cells, 0);
    counts_.assign(cells, 0);
  }

  // The distinct names in request order.
  const std::vector<std::string>& names() const { return names_; }

  base::Status Add(Row& row) {
    const std::optional<std::string_view> name = row.RawText(1);
    if (!name) return base::Ok();
    const size_t which = Find(*name);
    if (which == kNone) return base::Ok();
    // A time that is no text is a blob, which SQLite orders after every text: past the end.
    const std::optional<std::string_view> text = row.RawText(0);
    if (!text) return base::Ok();
    if (!have_last_ || *text != last_text_) {
      last_text_.assign(*text);
      have_last_ = true;
      // SQLite compares texts by their bytes, as string_view does.
      if (*text > end_text_) {
        last_bucket_ = -1;
      } else {
        // The text already read is parsed; one that is no time is read again as the row's
        // time, for the row's own error.
        auto parsed = ParseStoreTime(*text);
        if (!parsed) {
          (void)row.Time(0);
          return base::Wrap(row.status() ? parsed.error() : row.status().error(),
                            "scan telemetry sample");
        }
        last_bucket_ = std::clamp<int64_t>(NanosBetween(*parsed, range_.start) / range_.width, 0,
                                           range_.buckets - 1);
      }
    }
    if (last_bucket_ < 0) return base::Ok();
    const double value = row.Double(2);
    if (!row.status()) return base::Wrap(row.status().error(), "scan telemetry sample");
    const size_t cell =
        which * static_cast<size_t>(range_.buckets) + static_cast<size_t>(last_bucket_);
    sums_[cell] += value;
    ++counts_[cell];
    return base::Ok();
  }

  std::map<std::string, std::vector<TelemetryPoint>> Finish() const {
    std::map<std::string, std::vector<TelemetryPoint>> out;
    for (size_t n = 0; n < names_.size(); ++n) {
      std::vector<TelemetryPoint> points(static_cast<size_t>(range_.buckets));
      for (int64_t k = 0; k < range_.buckets; ++k) {
        TelemetryPoint& p = points[static_cast<size_t>(k)];
        p.timestamp = range_.start + std::chrono::nanoseconds(k * range_.width);
        p.bucket_end = range_.start + std::chrono::nanoseconds((k + 1) * range_.width);
        const size_t cell = n * static_cast<size_t>(range_.buckets) + static_cast<size_t>(k);
        if (counts_[cell] > 0) {
          p.value = sums_[cell] / static_cast<double>(counts_[cell]);
          p.count = counts_[cell];
        }
      }
      out.emplace(names_[n], std::move(points));
    }
    return out;
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  size_t SlotOf(uint64_t tail) const {
    return static_cast<size_t>((tail * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }

  // The position of `name` among the asked names, or kNone. Figure names share long prefixes,
  // so their last bytes (with the length) pick the slot and tell most of them apart before a
  // whole comparison.
  size_t Find(std::string_view name) const {
    const uint64_t tail = Tail(name);
    for (size_t slot = SlotOf(tail);; slot = (slot + 1) & mask_) {
      const size_t n = slot_names_[slot];
      if (n == 0) return kNone;
      if (slot_tails_[slot] == tail && names_[n - 1] == name) return n - 1;
    }
  }

  const SeriesRange range_;
  const std::string end_text_;  // the end as the statement compares it
  std::vector<std::string> names_;
  // An open-addressed table of the names by Tail(): a slot's tail, and its name's position
  // plus one (0: an empty slot).
  size_t mask_ = 0;
  std::vector<uint64_t> slot_tails_;
  std::vector<size_t> slot_names_;
  std::vector<double> sums_;     // per name, per bucket
  std::vector<int64_t> counts_;  // the same cells
  bool have_last_ = false;
  std::string last_text_;     // the time text of the last row of a requested name
  int64_t last_bucket_ = -1;  // its bucket; -1 after the end
};

// Runs `sql` and hands each row to `on_row`, whose first error ends the scan unchanged.
template <typename OnRow>
base::Status ScanSamples(Querier& db, const std::string& sql, const std::vector<Value>& params,
                         OnRow on_row) {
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
    if (!*more) return base::Ok();
    VT_TRY(on_row(stmt->row()));
  }
}

}  // namespace

nlohmann::ordered_json ToJSON(const TelemetryPoint& p) {
  return ToJSON(p, base::TimeJSON(p.timestamp), base::TimeJSON(p.bucket_end));
}

nlohmann::ordered_json ToJSON(const TelemetryPoint& p, nlohmann::ordered_json timestamp,
                              nlohmann::ordered_json bucket_end) {
  // Member by member into a reserved object: a reply holds hundreds of points.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto& members = j.get_ref<nlohmann::ordered_json::object_t&>();
  members.reserve(4);
  members.emplace("timestamp", std::move(timestamp));
  members.emplace("bucket_end", std::move(bucket_end));
  members.emplace("value", p.value);
  members.emplace("count", p.count);
  return j;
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
  if (names.empty()) return std::map<std::string, std::vector<TelemetryPoint>>();
  const SeriesRange range = SettleRange(db, start, end, buckets);
  SeriesBuilder series(names, range);

  // The rows are read in time order through the timestamp index ("+name" keeps the planner off
  // the (name, timestamp) index): consecutive rows then share table pages, so each page of the
  // range is read once however many names are asked for, and each bucket adds its values in
  // time order.
  std::string sql =
      "SELECT timestamp, name, value FROM telemetry_samples\n\t\tWHERE timestamp >= ? AND "
      "timestamp <= ?\n\t\tAND +name IN (";
  std::vector<Value> params{range.start, range.end};
  for (const std::string& name : series.names()) {
    sql += params.size() == 2 ? "?" : ",?";
    params.emplace_back(name);
  }
  sql += ")\n\t\tORDER BY timestamp ASC";
  VT_TRY(ScanSamples(db, sql, params, [&](Row& row) { return series.Add(row); }));
  return series.Finish();
}

base::Result<TelemetryHistory> QueryTelemetryHistory(Querier& db,
                                                     const std::vector<std::string>& names,
                                                     base::Time start, base::Time end,
                                                     int64_t buckets) {
  const SeriesRange range = SettleRange(db, start, end, buckets);
  SeriesBuilder series(names, range);
  TelemetryHistory out;
  // Every row from the start, in time order through the timestamp index: the count takes them
  // all, the series the rows of their names up to the end. The rows of other names share the
  // table pages of the asked ones, so one pass costs about what the series alone costs.
  VT_TRY(ScanSamples(db,
                     "SELECT timestamp, name, value FROM telemetry_samples WHERE timestamp >= ? "
                     "ORDER BY timestamp ASC",
                     {range.start}, [&](Row& row) {
                       ++out.sample_count;
                       return series.Add(row);
                     }));
  out.series = series.Finish();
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
