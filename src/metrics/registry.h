// A small Prometheus registry: metric families (counters, gauges, histograms) with label
// vectors, kept in registration order, and their text exposition format (version 0.0.4).
// A family is created once and lives as long as its registry; every operation is thread-safe
// (each family guards its series with its own mutex).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace vt::metrics {

enum class Type { kCounter, kGauge, kHistogram };

// The default histogram buckets in seconds.
inline const std::vector<double> kDefaultBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                    0.5,   1,    2.5,   5,    10};

// One metric family. A family with label names is a vector: it exports a series only for the
// label values that were set; a family without labels always exports its single series.
class Family {
 public:
  Family(std::string name, std::string help, Type type, std::vector<std::string> label_names,
         std::vector<double> buckets = {});

  const std::string& name() const { return name_; }
  Type type() const { return type_; }

  // `labels` holds one value per label name, in the declared order; a call with another number
  // of values is ignored (it is a programming error, never outside input).
  void Set(const std::vector<std::string>& labels, double v);      // gauges
  void Add(const std::vector<std::string>& labels, double v);      // counters (v >= 0), gauges
  void Observe(const std::vector<std::string>& labels, double v);  // histograms

  // The series' current value (gauges, counters) or observation count (histograms); 0 when the
  // series does not exist.
  double Value(const std::vector<std::string>& labels) const;
  size_t SeriesCount() const;

  // Appends the family's HELP, TYPE and sample lines; nothing for a vector without series.
  void Write(std::string& out) const;

 private:
  struct Series {
    double value = 0;              // counter/gauge value, histogram sum
    uint64_t count = 0;            // histogram observations
    std::vector<uint64_t> bucket;  // histogram counts per upper bound (not cumulative)
  };
  Series& SeriesFor(const std::vector<std::string>& labels) VT_REQUIRES(mu_);
  std::string LabelText(const std::vector<std::string>& values, std::string_view extra_name,
                        std::string_view extra_value) const;

  const std::string name_;
  const std::string help_;
  const Type type_;
  const std::vector<std::string> label_names_;
  const std::vector<double> buckets_;
  mutable base::Mutex mu_;
  std::map<std::vector<std::string>, Series> series_ VT_GUARDED_BY(mu_);
};

// Families in registration order, plus collectors that append text of their own at each
// exposition (the process figures read from /proc).
class Registry {
 public:
  // Returns the family registered under `name`, creating it on first use. Registering the same
  // name again returns the existing family (its help, type and labels stay as first given).
  Family& Register(std::string name, std::string help, Type type,
                   std::vector<std::string> label_names = {}, std::vector<double> buckets = {});
  Family* Find(std::string_view name) const;
  // `collect` appends complete families in the text format; it runs on the scraping thread.
  void AddCollector(std::function<void(std::string&)> collect);

  // The text exposition of every family and collector.
  std::string Expose() const;

 private:
  mutable base::Mutex mu_;
  std::vector<std::unique_ptr<Family>> families_ VT_GUARDED_BY(mu_);
  std::vector<std::function<void(std::string&)>> collectors_ VT_GUARDED_BY(mu_);
};

// Helpers of the text format, shared with the collectors that write text themselves.
std::string FormatValue(double v);  // "1", "0.25", "+Inf", "NaN", "1e+21"
std::string EscapeHelp(std::string_view help);
std::string EscapeLabelValue(std::string_view value);
// "# HELP <name> <help>\n# TYPE <name> <type>\n<name> <value>\n" for a single unlabelled series.
void WriteSingle(std::string& out, std::string_view name, std::string_view help, Type type,
                 double value);

}  // namespace vt::metrics
