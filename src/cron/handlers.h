// The cron endpoints under /api/v1/cron: list, create, read, change and delete jobs, run a job
// at once and list its coming runs. Jobs live in the store; last outputs, next runs and manual
// runs come from the scheduler, which also gives the list and read replies the duration of each
// job's latest run since start-up (`last_duration`, null before it). The handlers write no
// audit records: their mutating routes are registered behind the audit wrappers. The store,
// scheduler and clock outlive the handler; every method runs on its request's thread.
#pragma once

#include "base/clock.h"
#include "cron/scheduler.h"
#include "http/request.h"
#include "module/routes.h"
#include "store/store.h"

namespace vt::cron {

class Handler {
 public:
  Handler(store::Querier& store, Scheduler& scheduler, const base::Clock& clock);

  void HandleList(http::ResponseWriter& w, http::Request& r);
  void HandleCreate(http::ResponseWriter& w, http::Request& r);
  void HandleGet(http::ResponseWriter& w, http::Request& r);
  void HandleUpdate(http::ResponseWriter& w, http::Request& r);
  void HandleDelete(http::ResponseWriter& w, http::Request& r);
  void HandleRunNow(http::ResponseWriter& w, http::Request& r);
  void HandleNextRuns(http::ResponseWriter& w, http::Request& r);

 private:
  store::Querier& store_;
  Scheduler& scheduler_;
  const base::Clock& clock_;
};

// The seven cron routes with their chains, permissions and audit wrappers.
void RegisterRoutes(module::RouteRegistrar& routes, Handler& handler);

// The `count` query of the next-runs route: leading blanks, an optional sign and the digits up
// to the first other character; 10 when nothing can be read or it lies outside 1..100.
int ParseRunCount(std::string_view text);

}  // namespace vt::cron
