// The object-storage endpoints under /api/v1/storage/tq3: the integration's status, bucket
// provisioning and removal, bucket usage and quota, and application credentials. Each calls the
// client once, maps the service's failures to the reply envelope without passing on its
// messages, and writes one audit record per successful change. Without a client every endpoint
// but the status read answers 503. Replies that carry credentials are never cached and never
// copied into a log. The client and the audit sink outlive the handler.
#pragma once

#include "http/request.h"
#include "module/audit.h"
#include "module/routes.h"
#include "objectstorage/client.h"

namespace vt::objectstorage {

class Handler {
 public:
  Handler(const Client* client, module::AuditSink& audit) : client_(client), audit_(audit) {}

  void HandleStatus(http::ResponseWriter& w, http::Request& r);
  void HandleProvision(http::ResponseWriter& w, http::Request& r);
  void HandleDeprovision(http::ResponseWriter& w, http::Request& r);
  void HandleUsage(http::ResponseWriter& w, http::Request& r);
  void HandleSetQuota(http::ResponseWriter& w, http::Request& r);
  void HandleGenerateCredentials(http::ResponseWriter& w, http::Request& r);
  void HandleRevokeCredentials(http::ResponseWriter& w, http::Request& r);

 private:
  const Client* const client_;
  module::AuditSink& audit_;
};

void RegisterRoutes(module::RouteRegistrar& routes, Handler& handler);

// The reply of a failed call: 502 for refused service credentials, 400 for another 4xx,
// 502 for anything else.
void SendObjectStorageError(http::ResponseWriter& w, const CallError& err);

}  // namespace vt::objectstorage
