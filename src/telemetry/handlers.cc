/*
 * Answers the telemetry endpoints from the Service's current reading and, for history, from the
 * stored samples. The live, projects and alerts replies each take one Reading and build everything
 * from it, so figures and freshness belong together. History takes a reading just for its side
 * effect, then queries the store and joins the text from HistorySeriesText to the rest of the
 * object by hand. The stream sends one snapshot at once and further ones every five seconds.
 * RegisterRoutes ties the methods to their paths.
 */
#include "telemetry/handlers.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <vector>

#include "base/strings.h"
#include "http/error_reply.h"
#include "http/send.h"
#include "telemetry/alerts.h"

namespace vt::telemetry {
namespace {

constexpr std::string_view kNotConfigured = "telemetry service is not configured";
// Time between two snapshots on one stream; the first goes out without waiting for it.
constexpr auto kStreamEvery = std::chrono::seconds(5);
// How often a waiting stream looks whether its client went away.
constexpr auto kStreamPoll = std::chrono::milliseconds(250);

void Unavailable(http::ResponseWriter& w, std::string_view message) {
  http::SendError(w, 503, "TELEMETRY_UNAVAILABLE", message);
}

// One event; false when it could not be encoded or written.
bool WriteEvent(http::ResponseWriter& w, std::string_view event, const base::Json& value) {
  // Encoding comes first, so a value that cannot be encoded puts no half-written event on the
  // wire.
  auto text = base::WriteJSON(value);
  if (!text) return false;
  http::WriteSSE(w, event, *text);
  return !w.ClientGone();
}

}  // namespace

int64_t IntQuery(const http::Request& r, std::string_view name, int64_t def, int64_t min,
                 int64_t max) {
  const std::string text = r.Query(name);
  long long v = 0;
  // Text that does not parse gives the default, not a limit: "7.5" or a number too large for 64
  // bits yields `def`, while 100000 against a maximum of 8760 yields 8760.
  if (text.empty() || !base::ParseInt64(text, &v)) return def;
  if (v < min) return min;
  if (v > max) return max;
  return v;
}

std::string_view HistoryStatus(int64_t count, int64_t buckets) {
  if (count == 0) return "unavailable";
  // Integer division rounds half down: 96 buckets need 48 samples to count as historical, 3
  // buckets need just 1. The test for zero has to come first, or an empty history would pass as
  // partial.
  if (count < buckets / 2) return "partial";
  return "historical";
}

Handler::Handler(Service* service, store::Querier* store, const base::Clock& clock,
                 std::stop_token shutdown)
    : service_(service), store_(store), clock_(clock), shutdown_(std::move(shutdown)) {}

void Handler::HandleLive(http::ResponseWriter& w, http::Request&) {
  if (service_ == nullptr) return Unavailable(w, kNotConfigured);
  const Reading reading = service_->Snapshot(shutdown_);
  http::SendJSON(w, 200, reading.ToJSON());
}

void Handler::HandleProjects(http::ResponseWriter& w, http::Request&) {
  if (service_ == nullptr) return Unavailable(w, kNotConfigured);
  const Reading reading = service_->Snapshot(shutdown_);
  base::Json data;
  data["projects"] = ProjectsJSON(reading.snapshot->projects);
  data["capacity"] = ToJSON(reading.snapshot->capacity);
  data["freshness"] = ToJSON(reading.freshness);
  http::SendJSON(w, 200, data);
}

void Handler::HandleAlerts(http::ResponseWriter& w, http::Request&) {
  if (service_ == nullptr) return Unavailable(w, kNotConfigured);
  const Reading reading = service_->Snapshot(shutdown_);
  base::Json data;
  data["alerts"] = AlertsJSON(reading.snapshot->alerts);
  data["freshness"] = ToJSON(reading.freshness);
  http::SendJSON(w, 200, data);
}

void Handler::HandleHistory(http::ResponseWriter& w, http::Request& r) {
  if (store_ == nullptr) return Unavailable(w, "telemetry history store is not configured");
  // A collection that is due runs now, so the newest figures are part of the history.
  if (service_ != nullptr) (void)service_->Snapshot(shutdown_);
  // Values out of range are pulled to the nearest limit, not refused. The defaults of 24 hours in
  // 96 buckets come to 15 minutes a bucket.
  const int64_t hours = IntQuery(r, "hours", 24, 1, 8760);
  const int64_t buckets = IntQuery(r, "buckets", 96, 3, 288);
  // Read after the collection above, so the time that takes still falls inside the range.
  const base::Time until = clock_.Now();
  const base::Time since = until - std::chrono::hours(hours);
  auto history = store::QueryTelemetryHistory(*store_, kHistorySeries, since, until, buckets);
  if (!history) {
    return http::SendInternalError(w, "failed to query telemetry history", history.error());
  }
  const base::Json range = {{"since", base::TimeJSON(since)},
                            {"until", base::TimeJSON(until)},
                            {"hours", hours},
                            {"buckets", buckets}};
  const std::string_view status = HistoryStatus(history->sample_count, buckets);
  // The join below relies on this object having at least one member: it puts a comma before the
  // text and drops the opening brace, which with an empty object would leave a stray comma.
  base::Json rest = base::Json::object();
  rest["series_status"] = status;
  rest["series_validity"] = {{"sample_count", history->sample_count}};
  rest["series_note"] =
      status == "unavailable" ? "No telemetry samples exist for the selected range yet."
      : status == "partial"   ? "Telemetry history is still warming up for the selected range."
                              : "";
  auto range_text = base::WriteJSON(range);
  auto series_text = HistorySeriesText(kHistorySeries, history->series);
  auto rest_text = base::WriteJSON(rest);
  // All three texts are checked before anything is sent, so a failed encoding, such as a point
  // that is not finite, can still be answered with a 500.
  for (const auto* part : {&range_text, &series_text, &rest_text}) {
    if (!*part) {
      return http::SendFault(w, 500, "INTERNAL_ERROR", "failed to encode response",
                             part->error().message());
    }
  }
  // {"range":...,"series":...,"series_status":...}: the members of `rest` follow the series
  // inside the one object (its text without the opening brace, its closing brace ending it).
  std::string data;
  // The joining pieces add 20 characters and one brace is dropped, so 24 spare bytes hold the
  // whole text without growing.
  data.reserve(range_text->size() + series_text->size() + rest_text->size() + 24);
  data += "{\"range\":";
  data += *range_text;
  data += ",\"series\":";
  data += *series_text;
  data += ',';
  data.append(*rest_text, 1);
  http::SendJSONText(w, 200, data);
}

base::Result<std::string> HistorySeriesText(
    const std::vector<std::string>& names,
    const std::map<std::string, std::vector<store::TelemetryPoint>>& series) {
  // The series share their bucket times and each bucket ends where the next begins, so each
  // time text is made once per reply.
  std::map<base::Time, std::string> times;
  // The view points into the map's own string. Inserting into a std::map moves no existing entry,
  // so `from` stays valid while `to` is looked up. A series of 96 adjoining buckets needs 97 texts
  // instead of 192.
  auto time_text = [&times](base::Time t) -> base::Result<std::string_view> {
    auto [it, fresh] = times.try_emplace(t);
    if (fresh) {
      VT_ASSIGN_OR_RETURN(it->second, base::WriteJSON(base::TimeJSON(t)));
    }
    return std::string_view(it->second);
  };
  std::string out;
  size_t points = 0;
  for (const auto& [name, s] : series) points += s.size();
  // An estimate of 64 bytes a name and 128 a point; longer text just makes the string grow.
  out.reserve(names.size() * 64 + points * 128);
  out += '{';
  // A 64-bit integer takes at most 20 characters with its sign, so to_chars cannot run out of
  // room.
  char count[24];
  for (const std::string& name : names) {
    // Before the first member the text is just the opening brace, so a length above 1 means a
    // comma is due.
    if (out.size() > 1) out += ',';
    VT_ASSIGN_OR_RETURN(const std::string key, base::WriteJSON(base::Json(name)));
    out += key;
    out += ":[";
    const auto found = series.find(name);
    if (found != series.end()) {
      bool first = true;
      for (const store::TelemetryPoint& p : found->second) {
        // The value is given to the JSON writer merely to obtain its error, so the message is the
        // same as the writer's own.
        if (!std::isfinite(p.value)) return base::WriteJSON(base::Json(p.value)).error();
        VT_ASSIGN_OR_RETURN(const std::string_view from, time_text(p.timestamp));
        VT_ASSIGN_OR_RETURN(const std::string_view to, time_text(p.bucket_end));
        out += first ? "{\"timestamp\":" : ",{\"timestamp\":";
        first = false;
        out += from;
        out += ",\"bucket_end\":";
        out += to;
        out += ",\"value\":";
        out += base::FormatJSONNumber(p.value);
        out += ",\"count\":";
        out.append(count, std::to_chars(count, count + sizeof count, p.count).ptr);
        out += '}';
      }
    }
    out += ']';
  }
  out += '}';
  return out;
}

void Handler::HandleStream(http::ResponseWriter& w, http::Request&) {
  if (service_ == nullptr) return Unavailable(w, kNotConfigured);
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("Connection", "keep-alive");
  // The status goes out before the first reading is taken. From here on a failure can only end the
  // stream, not become an error reply.
  w.WriteHeader(200);
  if (!w.Flush()) return;
  auto send = [&]() {
    const Reading reading = service_->Snapshot(shutdown_);
    return WriteEvent(w, "snapshot", reading.ToJSON());
  };
  if (!send()) return;
  // On the monotonic clock, so setting the wall clock does not shift the schedule.
  auto next = clock_.Monotonic() + kStreamEvery;
  while (!shutdown_.stop_requested()) {
    // The earlier of the two times: a departed client is noticed within about 250 ms, and the
    // event itself is not delayed to the next poll.
    const auto wake = std::min(next, clock_.Monotonic() + kStreamPoll);
    if (!clock_.SleepUntil(wake, shutdown_)) return;
    if (w.ClientGone()) return;
    if (clock_.Monotonic() < next) continue;
    // Counted from the planned time, not the present one, so lateness does not add up: when the
    // event due at 5 s leaves at 5.2 s, the next is still due at 10 s.
    next += kStreamEvery;
    if (!send()) return;
  }
}

void RegisterRoutes(module::RouteRegistrar& routes, Handler& h) {
  using module::ChainKind;
  // The callback copies the method pointer but refers to `h`, so the handler must live as long as
  // the routes can be called.
  auto bind = [&h](void (Handler::*method)(http::ResponseWriter&, http::Request&)) {
    return [&h, method](http::ResponseWriter& w, http::Request& r) { (h.*method)(w, r); };
  };
  routes.Add("GET /api/v1/telemetry/live", ChainKind::kViewer, "view_system",
             bind(&Handler::HandleLive));
  routes.Add("GET /api/v1/telemetry/history", ChainKind::kViewer, "view_system",
             bind(&Handler::HandleHistory));
  routes.Add("GET /api/v1/telemetry/projects", ChainKind::kViewer, "view_system",
             bind(&Handler::HandleProjects));
  routes.Add("GET /api/v1/telemetry/alerts", ChainKind::kViewer, "view_system",
             bind(&Handler::HandleAlerts));
  routes.Add("GET /api/v1/telemetry/stream", ChainKind::kViewer, "view_system",
             bind(&Handler::HandleStream));
}

}  // namespace vt::telemetry
