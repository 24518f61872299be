// The projects endpoints under /api/v1/projects: list, create, read, change, delete and deploy.
// Successful changes write their own audit records (deployments write theirs, failed ones
// included); failed requests write none. The store, the deployer and the audit sink outlive
// the handler; every method runs on its request's thread and takes no lock of its own.
#pragma once

#include "base/clock.h"
#include "http/request.h"
#include "module/audit.h"
#include "module/routes.h"
#include "projects/deploy.h"
#include "store/store.h"

namespace vt::projects {

class Handler {
 public:
  Handler(store::Querier& db, ConfigSource cfg, Deployer& deployer, module::AuditSink& audit);

  void HandleList(http::ResponseWriter& w, http::Request& r);
  void HandleCreate(http::ResponseWriter& w, http::Request& r);
  void HandleGet(http::ResponseWriter& w, http::Request& r);
  void HandleUpdate(http::ResponseWriter& w, http::Request& r);
  void HandleDelete(http::ResponseWriter& w, http::Request& r);
  void HandleDeploy(http::ResponseWriter& w, http::Request& r);

 private:
  // The project of the path's {id}; null after answering 500 or 404.
  std::optional<store::Project> Load(http::ResponseWriter& w, const http::Request& r);

  store::Querier& db_;
  ConfigSource cfg_;
  Deployer& deployer_;
  module::AuditSink& audit_;
};

// The six routes with their chains and permissions.
void RegisterRoutes(module::RouteRegistrar& routes, Handler& handler);

}  // namespace vt::projects
