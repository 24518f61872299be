// The object-storage part of the node: the provisioning client, built once from the
// configuration when an endpoint is set (and never changed), its seven endpoints, and the
// client as telemetry's health source. The audit sink outlives the part.
#pragma once

#include <memory>

#include "config/config.h"
#include "module/audit.h"
#include "module/part.h"
#include "objectstorage/client.h"
#include "objectstorage/handlers.h"
#include "telemetry/sources.h"

namespace vt::objectstorage {

class ObjectStoragePart final : public module::Part {
 public:
  ObjectStoragePart(std::unique_ptr<Client> client, module::AuditSink& audit);
  ~ObjectStoragePart() override;

  std::string_view Name() const override { return "object storage integration"; }
  void RegisterRoutes(module::RouteRegistrar& routes) override;

  // Null without a configured client.
  const Client* client() const { return client_.get(); }
  telemetry::ObjectStorageHealth* health_source() { return health_.get(); }

 private:
  std::unique_ptr<Client> client_;
  std::unique_ptr<telemetry::ObjectStorageHealth> health_;
  Handler handler_;
};

// Builds the client when cfg names an endpoint (logging the outcome); the part exists in any
// case, since the status read reports an unconfigured integration too.
std::unique_ptr<ObjectStoragePart> NewPart(const config::Config* cfg, module::AuditSink& audit);

}  // namespace vt::objectstorage
