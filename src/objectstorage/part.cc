/*
 * Builds the provisioning client from the configuration and lends it to two users: the endpoint
 * handler and an adapter that answers telemetry's health queries through it. The part owns the
 * client, so both borrowers work only while the part lives. A configuration without an endpoint,
 * or one from which the client cannot be built, still yields a part, with a null client and no
 * health source.
 */
#include "objectstorage/part.h"

#include "base/log.h"

namespace vt::objectstorage {
namespace {

class HealthSource final : public telemetry::ObjectStorageHealth {
 public:
  explicit HealthSource(const Client& client) : client_(client) {}
  std::string Endpoint() const override { return client_.Endpoint(); }
  base::Result<telemetry::ObjectStorageHealthReport> Health(base::Duration deadline) override {
    auto h = client_.Health(deadline);
    if (!h) return base::Unavailable(h.error().message);
    return telemetry::ObjectStorageHealthReport{
        .status = h->status, .storage = h->storage, .resources = h->resources};
  }

 private:
  const Client& client_;
};

}  // namespace

// The initialisers of health_ and handler_ read client_, so it must stay declared before them.
// Destruction runs in reverse, which ends the borrowers before the client.
ObjectStoragePart::ObjectStoragePart(std::unique_ptr<Client> client, module::AuditSink& audit)
    : client_(std::move(client)),
      health_(client_ ? std::make_unique<HealthSource>(*client_) : nullptr),
      handler_(client_.get(), audit) {}

ObjectStoragePart::~ObjectStoragePart() = default;

void ObjectStoragePart::RegisterRoutes(module::RouteRegistrar& routes) {
  objectstorage::RegisterRoutes(routes, handler_);
}

std::unique_ptr<ObjectStoragePart> NewPart(const config::Config* cfg, module::AuditSink& audit) {
  std::unique_ptr<Client> client;
  if (cfg != nullptr && !cfg->object_storage_endpoint.empty()) {
    auto built = Client::New(cfg->object_storage_endpoint, cfg->object_storage_access_key,
                             cfg->object_storage_secret_key);
    if (!built) {
      base::Logf("[vantrell] object storage integration unavailable: {}", built.error().message());
    } else {
      client = std::move(*built);
      base::Logf("[vantrell] object storage integration configured: {}", client->Endpoint());
    }
  }
  return std::make_unique<ObjectStoragePart>(std::move(client), audit);
}

}  // namespace vt::objectstorage
