// The services endpoints under /api/v1/services: the stored service definitions (list with the
// supervisor's live figures, create, read, change, delete; a service that the supervisor does not
// hold reads stopped), starting, stopping and restarting them through the supervisor, and the
// live log stream. Handlers write their audit records after a successful change. The store,
// supervisor, clock and audit sink outlive the handler; every method runs on its request's thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "config/config.h"
#include "http/request.h"
#include "module/audit.h"
#include "module/events.h"
#include "module/routes.h"
#include "process/supervisor.h"
#include "store/domains.h"
#include "store/services.h"
#include "store/store.h"

namespace vt::services {

using ConfigFn = std::function<std::shared_ptr<const config::Config>()>;

class Handler {
 public:
  Handler(store::Querier& store, process::Supervisor& supervisor, ConfigFn cfg,
          const base::Clock& clock, module::AuditSink& audit, module::AuditTail audit_tail);

  void HandleList(http::ResponseWriter& w, http::Request& r);
  void HandleCreate(http::ResponseWriter& w, http::Request& r);
  void HandleGet(http::ResponseWriter& w, http::Request& r);
  // The service's activity timeline: its row, its domain and its audit records.
  void HandleActivity(http::ResponseWriter& w, http::Request& r);
  void HandleUpdate(http::ResponseWriter& w, http::Request& r);
  void HandleDelete(http::ResponseWriter& w, http::Request& r);
  void HandleStart(http::ResponseWriter& w, http::Request& r);
  void HandleStop(http::ResponseWriter& w, http::Request& r);
  void HandleRestart(http::ResponseWriter& w, http::Request& r);
  // Server-sent events: the ring's lines above `since`, then live lines and a ping every 10 s.
  void HandleLogs(http::ResponseWriter& w, http::Request& r);

 private:
  // The working directory as a start would place it (the roots, the account that can enter
  // it); "" is the node's own directory and passes. Create and update answer its error 400.
  base::Status CheckWorkingDir(const std::string& dir, std::string_view owner) const;
  bool RuntimeEnabled() const;
  // The record with "stopped" and no process id when the supervisor does not hold the service.
  store::Service AsSupervised(store::Service svc) const;
  void Launch(http::ResponseWriter& w, http::Request& r, bool restart);
  // The stored status, the audit record and the reply of an accepted start, stop or restart.
  void Accepted(http::ResponseWriter& w, const http::Request& r, const std::string& id,
                std::string_view stored, std::string_view event, std::string_view detail,
                std::string_view reply);
  void Audit(const http::Request& r, std::string_view event, std::string_view id,
             std::string_view detail);

  store::Querier& store_;
  process::Supervisor& supervisor_;
  ConfigFn cfg_;
  const base::Clock& clock_;
  module::AuditSink& audit_;
  module::AuditTail audit_tail_;
};

void RegisterRoutes(module::RouteRegistrar& routes, Handler& handler);

// The activity timeline of a stored service, newest first (at most the 300 newest audit records
// are looked at): its registration, its last change and status, the domain that routes to it
// (`domain` null when it has none or it cannot be read) and the audit records of the service.
std::vector<module::Event> ServiceActivityEvents(const store::Service& svc,
                                                 const store::Domain* domain,
                                                 const std::vector<module::AuditLine>& audit);
// The reply of the activity endpoint: workload, the first 100 items and the counts of all.
base::Json ServiceActivityJSON(const store::Service& svc, const std::vector<module::Event>& items);

// The `env` text as a map: "" and "{}" give none; otherwise a JSON object whose text members
// are kept (malformed JSON gives none).
std::map<std::string, std::string> ParseEnv(std::string_view text);

// The supervisor's definition of a stored service.
process::Service Definition(const store::Service& svc);

// Checks the members of an update that are present (types first, then values).
base::Status ValidateServiceUpdates(const base::Json& changes);

}  // namespace vt::services
