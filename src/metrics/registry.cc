/*
 * Stores metric series and writes them in the Prometheus text format. A Registry owns the families
 * and a list of collector functions; a Family maps label values to series and creates each on
 * first use. Updates lock just their family. Expose writes the families in registration order,
 * then lets the collectors append their own text.
 */
#include "metrics/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace vt::metrics {
namespace {

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// HELP and TYPE come once per family, ahead of its samples.
void WriteHeader(std::string& out, std::string_view name, std::string_view help, Type type) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, EscapeHelp(help), name, TypeName(type));
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Gives the shortest text that reads back as the same number, so 30.0 prints as 30 and 1.5 as
  // 1.5.
  return fmt::format("{}", v);
}

std::string EscapeHelp(std::string_view help) {
  std::string out;
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Label values stand in quotes, so the quote is escaped here as well, which help text does not
// need: a"b becomes a\"b.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

void WriteSingle(std::string& out, std::string_view name, std::string_view help, Type type,
                 double value) {
  WriteHeader(out, name, help, type);
  out += fmt::format("{} {}\n", name, FormatValue(value));
}

// A histogram given no buckets takes the default bounds; other types keep the list as passed. The
// series made below needs no lock, since no other thread can know the object yet.
Family::Family(std::string name, std::string help, Type type, std::vector<std::string> label_names,
               std::vector<double> buckets)
    : name_(std::move(name)),
      help_(std::move(help)),
      type_(type),
      label_names_(std::move(label_names)),
      buckets_(type == Type::kHistogram && buckets.empty() ? kDefaultBuckets : std::move(buckets)) {
  // A family without labels has its one series from the start.
  if (label_names_.empty()) SeriesFor({});
}

// Finds or creates the series. Callers hold `mu_`, apart from the constructor, and use the
// reference only while they do.
Family::Series& Family::SeriesFor(const std::vector<std::string>& labels) {
  auto [it, inserted] = series_.try_emplace(labels);
  if (inserted && type_ == Type::kHistogram) it->second.bucket.assign(buckets_.size(), 0);
  return it->second;
}

void Family::Set(const std::vector<std::string>& labels, double v) {
  // A wrong number of labels or the wrong type is ignored without a report, and no series is
  // created. LabelText relies on this when it indexes the values by label position.
  if (labels.size() != label_names_.size() || type_ == Type::kHistogram) return;
  base::MutexLock lock(mu_);
  SeriesFor(labels).value = v;
}

void Family::Add(const std::vector<std::string>& labels, double v) {
  if (labels.size() != label_names_.size() || type_ == Type::kHistogram) return;
  // Written as a negation so that NaN, which fails every comparison, is refused along with
  // negative amounts.
  if (type_ == Type::kCounter && !(v >= 0)) return;  // counters only go up
  base::MutexLock lock(mu_);
  SeriesFor(labels).value += v;
}

void Family::Observe(const std::vector<std::string>& labels, double v) {
  if (labels.size() != label_names_.size() || type_ != Type::kHistogram) return;
  base::MutexLock lock(mu_);
  Series& s = SeriesFor(labels);
  s.value += v;
  ++s.count;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    // Counts the value once, in the first bucket whose bound it does not exceed, which requires
    // ascending bounds. With bounds 1 and 5, a 3 goes to the second; a 9 fits neither and shows up
    // in `count` alone.
    if (v <= buckets_[i]) {
      ++s.bucket[i];
      break;
    }
  }
}

double Family::Value(const std::vector<std::string>& labels) const {
  base::MutexLock lock(mu_);
  auto it = series_.find(labels);
  // Reading does not create a series, so asking for an absent one leaves the output unchanged.
  if (it == series_.end()) return 0;
  return type_ == Type::kHistogram ? static_cast<double>(it->second.count) : it->second.value;
}

size_t Family::SeriesCount() const {
  base::MutexLock lock(mu_);
  return series_.size();
}

std::string Family::LabelText(const std::vector<std::string>& values, std::string_view extra_name,
                              std::string_view extra_value) const {
  std::string out;
  for (size_t i = 0; i < label_names_.size(); ++i) {
    if (!out.empty()) out += ',';
    out += fmt::format("{}=\"{}\"", label_names_[i], EscapeLabelValue(values[i]));
  }
  // Histograms pass the bucket bound here, giving for example {method="GET",le="0.5"}. It is not
  // escaped, as it is a number or "+Inf".
  if (!extra_name.empty()) {
    if (!out.empty()) out += ',';
    out += fmt::format("{}=\"{}\"", extra_name, extra_value);
  }
  return out.empty() ? out : "{" + out + "}";
}

void Family::Write(std::string& out) const {
  // Held for the whole family, so the buckets, sum and count of a histogram belong to the same
  // moment.
  base::MutexLock lock(mu_);
  if (series_.empty()) return;
  WriteHeader(out, name_, help_, type_);
  for (const auto& [labels, s] : series_) {
    if (type_ != Type::kHistogram) {
      out += fmt::format("{}{} {}\n", name_, LabelText(labels, "", ""), FormatValue(s.value));
      continue;
    }
    // The format wants running totals, but the series keeps separate counts. Stored counts of 2, 0
    // and 1 print as 2, 2 and 3, and with one value above the last bound "+Inf" prints 4.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      cumulative += s.bucket[i];
      out += fmt::format("{}_bucket{} {}\n", name_,
                         LabelText(labels, "le", FormatValue(buckets_[i])), cumulative);
    }
    out += fmt::format("{}_bucket{} {}\n", name_, LabelText(labels, "le", "+Inf"), s.count);
    out += fmt::format("{}_sum{} {}\n", name_, LabelText(labels, "", ""), FormatValue(s.value));
    out += fmt::format("{}_count{} {}\n", name_, LabelText(labels, "", ""), s.count);
  }
}

Family& Registry::Register(std::string name, std::string help, Type type,
                           std::vector<std::string> label_names, std::vector<double> buckets) {
  base::MutexLock lock(mu_);
  for (const auto& f : families_) {
    // A repeated name returns the existing family and ignores the new help, type, labels and
    // buckets.
    if (f->name() == name) return *f;
  }
  families_.push_back(std::make_unique<Family>(std::move(name), std::move(help), type,
                                               std::move(label_names), std::move(buckets)));
  return *families_.back();
}

Family* Registry::Find(std::string_view name) const {
  base::MutexLock lock(mu_);
  for (const auto& f : families_) {
    // The pointer stays valid when more families are added, because the list holds owning pointers
    // and the families themselves do not move.
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

void Registry::AddCollector(std::function<void(std::string&)> collect) {
  base::MutexLock lock(mu_);
  collectors_.push_back(std::move(collect));
}

std::string Registry::Expose() const {
  std::vector<const Family*> families;
  std::vector<std::function<void(std::string&)>> collectors;
  {
    // The lists are copied so that writing happens outside the lock; a collector may then use the
    // registry itself. Families are locked one after another, so the text is not a single snapshot
    // across them.
    base::MutexLock lock(mu_);
    for (const auto& f : families_) families.push_back(f.get());
    collectors = collectors_;
  }
  std::string out;
  for (const Family* f : families) f->Write(out);
  for (const auto& collect : collectors) collect(out);
  return out;
}

}  // namespace vt::metrics
