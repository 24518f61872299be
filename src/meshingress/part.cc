/*
 * Builds the mesh ingress client from settings and swaps it while other threads read it. Start-up
 * and Reconfigure share ClientFromConfig and the stored transport. Two locks divide the work:
 * `mu_` covers just the pointer, while `subscribers_mu_` spans a whole replacement with its
 * callbacks, and is taken first.
 */
#include "meshingress/part.h"

#include <mutex>

#include "base/log.h"

namespace vt::meshingress {

base::Result<std::shared_ptr<const Client>> ClientFromConfig(
    const config::Config& cfg, std::shared_ptr<const Transport> transport) {
  return Client::New(cfg.mesh_coordinator_url, cfg.mesh_coordinator_api_token, cfg.mesh_peer_id,
                     cfg.mesh_ingress_address_family, cfg.mesh_ingress_service_name_prefix,
                     cfg.mesh_coordinator_insecure_tls, std::move(transport));
}

IngressPart::IngressPart(const config::Config* cfg, std::shared_ptr<const Transport> transport)
    : transport_(std::move(transport)) {
  if (cfg == nullptr) return;
  if (cfg->mesh_coordinator_insecure_tls) {
    base::Logf(
        "[vantrell] WARNING: mesh coordinator TLS certificate verification is disabled "
        "(MORVEK_VANTRELL_MESH_COORDINATOR_INSECURE_TLS); the API token can be intercepted");
  }
  if (!cfg->mesh_ingress_enabled) return;
  auto client = ClientFromConfig(*cfg, transport_);
  // A failed build is logged and not passed on: the part then exists without a client, and a later
  // Reconfigure can supply one.
  if (!client) {
    base::Logf("[vantrell] mesh ingress integration unavailable: {}", client.error().message());
    return;
  }
  client_ = std::move(*client);
  base::Logf("[vantrell] mesh ingress integration enabled for peer {}", client_->peer_id());
}

std::shared_ptr<const Client> IngressPart::current() const {
  base::ReaderLock lock(mu_);
  return client_;
}

void IngressPart::Set(std::shared_ptr<const Client> client) {
  // Held across the swap and the calls, so two concurrent Sets cannot deliver their clients in the
  // wrong order. A subscriber may call current(), as `mu_` is free by then, but must not call Set
  // or Subscribe.
  base::MutexLock order(subscribers_mu_);
  {
    base::WriterLock lock(mu_);
    client_ = client;
  }
  for (const Subscriber& fn : subscribers_) fn(client);
}

void IngressPart::Subscribe(Subscriber fn) {
  base::MutexLock order(subscribers_mu_);
  // The first call and the registration share one lock hold, so no replacement can slip between
  // them unseen.
  fn(current());
  subscribers_.push_back(std::move(fn));
}

base::Status IngressPart::Reconfigure(const config::Config& cfg) {
  if (!cfg.mesh_ingress_enabled) {
    Set(nullptr);
    return base::Ok();
  }
  // Returns early on an error, before Set, so subscribers hear nothing of a failed change.
  VT_ASSIGN_OR_RETURN(auto client, ClientFromConfig(cfg, transport_));
  Set(std::move(client));
  return base::Ok();
}

std::unique_ptr<IngressPart> NewPart(const config::Config* cfg) {
  return std::make_unique<IngressPart>(cfg);
}

}  // namespace vt::meshingress
