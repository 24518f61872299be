// The telemetry endpoints under /api/v1/telemetry: the live snapshot, its projects and alerts,
// the bucketed history of seven series and the live stream of server-sent events. The Service
// may be absent (503), the store too (history 503). Streams end when their client goes or when
// `shutdown` is requested. Everything passed in outlives the handler; each method runs on its
// request's thread.
#pragma once

#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "http/request.h"
#include "module/routes.h"
#include "store/store.h"
#include "store/telemetry.h"
#include "telemetry/service.h"

namespace vt::telemetry {

class Handler {
 public:
  Handler(Service* service, store::Querier* store, const base::Clock& clock,
          std::stop_token shutdown);

  void HandleLive(http::ResponseWriter& w, http::Request& r);
  void HandleProjects(http::ResponseWriter& w, http::Request& r);
  void HandleAlerts(http::ResponseWriter& w, http::Request& r);
  void HandleHistory(http::ResponseWriter& w, http::Request& r);
  void HandleStream(http::ResponseWriter& w, http::Request& r);

 private:
  Service* const service_;
  store::Querier* const store_;
  const base::Clock& clock_;
  const std::stop_token shutdown_;
};

void RegisterRoutes(module::RouteRegistrar& routes, Handler& handler);

// The first value of a query parameter as an integer: `def` when missing, empty or not an
// integer, else held to [min, max].
int64_t IntQuery(const http::Request& r, std::string_view name, int64_t def, int64_t min,
                 int64_t max);

// The history reply's "series" object as JSON text: one member per name of `names`, in that
// order, holding the name's points (an empty array when `series` has none), each written as
// store::ToJSON writes it. Written straight into one text, as a reply holds hundreds of points.
// Fails as base::WriteJSON does on a value that is not finite.
base::Result<std::string> HistorySeriesText(
    const std::vector<std::string>& names,
    const std::map<std::string, std::vector<store::TelemetryPoint>>& series);

// "partial" below half the buckets, "unavailable" at none, else "historical".
std::string_view HistoryStatus(int64_t count, int64_t buckets);

}  // namespace vt::telemetry
