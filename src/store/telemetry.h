// Telemetry samples and series over the table telemetry_samples. The collector stores each
// collection as one batch (one transaction, one prepared statement) and prunes old samples; the
// history endpoint reads per-name series of equal buckets, aggregated while the rows are read.
// Every time written or compared is UTC, so the stored texts sort in time order. Thread-safe as
// the Store is; the functions take no lock.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "store/store.h"

namespace vt::store {

struct TelemetrySample {
  base::Time timestamp;  // zero: the time of the write
  std::string name;      // empty: the sample is dropped
  std::map<std::string, std::string> labels;
  double value = 0;         // NaN or infinite: the sample is dropped
  int64_t count = 0;        // 0 or less is stored as 1
  std::string metric_type;  // empty is stored as "gauge"
  std::string service;      // empty is stored as "vantrell"
};

// One bucket of a series: [timestamp, bucket_end), the last bucket also holding its end.
struct TelemetryPoint {
  base::Time timestamp;
  base::Time bucket_end;
  double value = 0;   // mean of the bucket's values, 0 when it has none
  int64_t count = 0;  // samples in the bucket
};

// {"timestamp", "bucket_end", "value", "count"}.
nlohmann::ordered_json ToJSON(const TelemetryPoint& p);
// The same with the point's two times given as their JSON texts, for replies whose series share
// their bucket times.
nlohmann::ordered_json ToJSON(const TelemetryPoint& p, nlohmann::ordered_json timestamp,
                              nlohmann::ordered_json bucket_end);

// Stores the batch in one transaction; a failure stores none of it. Errors: "begin telemetry
// insert: ...", "prepare telemetry insert: ...", "marshal telemetry labels: ...", "insert
// telemetry sample <name>: ...", "commit telemetry samples: ...".
base::Status RecordTelemetrySamples(Querier& db, const std::vector<TelemetrySample>& samples);

// The most buckets a series query builds; a larger count is held to it before anything is
// allocated (the history endpoint asks for at most a few hundred).
inline constexpr int64_t kMaxTelemetryBuckets = 10000;

// One series of `buckets` points per distinct name, in time order. Fewer than 1 bucket is 1,
// more than kMaxTelemetryBuckets is kMaxTelemetryBuckets; a zero end is now; a zero start, or one
// not before the end, is the end minus 24 hours. Samples at both ends of the range count. No names:
// an empty result without a query. Errors: "query telemetry samples: ...", "scan telemetry sample:
// ...", "iterate telemetry samples: ...".
base::Result<std::map<std::string, std::vector<TelemetryPoint>>> QueryTelemetrySeries(
    Querier& db, const std::vector<std::string>& names, base::Time start, base::Time end,
    int64_t buckets);

struct TelemetryHistory {
  std::map<std::string, std::vector<TelemetryPoint>> series;
  int64_t sample_count = 0;  // samples of any name at or after the range start
};

// The series of QueryTelemetrySeries (the range settled the same way) and the count of
// CountTelemetrySamples from the settled start, read in one pass over the rows from the start,
// so both see the same rows. No names: no series, but the count is read. Errors as
// QueryTelemetrySeries.
base::Result<TelemetryHistory> QueryTelemetryHistory(Querier& db,
                                                     const std::vector<std::string>& names,
                                                     base::Time start, base::Time end,
                                                     int64_t buckets);

// Samples at or after `since`; a zero time counts all. Errors: "count telemetry samples: ...".
base::Result<int64_t> CountTelemetrySamples(Querier& db, base::Time since);
// Deletes samples before `cutoff`; a zero time deletes nothing. Errors: "prune telemetry
// samples: ...".
base::Status PruneTelemetrySamples(Querier& db, base::Time cutoff);

}  // namespace vt::store
