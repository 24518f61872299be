// Read-only documents of the node's security posture: the mesh certificate document, the policy
// document (the caller's permissions, four security surfaces, resource counts) and the
// management gateway's status and CA download. Each is built on every request from the
// configuration, the certificate files, the session and the store; nothing is cached. The
// builders are pure functions of their inputs; DocumentsPart serves them. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/session.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/time.h"
#include "gateway/status.h"
#include "http/request.h"
#include "module/live_config.h"
#include "module/part.h"
#include "store/store.h"

namespace vt::server {

// Whether the running management listener serves HTTPS.
using ListenerTLS = std::function<bool()>;

// The node's mesh certificate ("mesh.crt" and "mesh.key" in the certificate directory).
struct MeshCertificateInfo {
  bool present = false;   // the certificate file could be read
  std::string cert_file;  // empty without a certificate directory
  std::string key_file;
  // Only when the file's first PEM block parses as an X.509 certificate.
  std::optional<std::string> subject;  // the subject's common name
  std::optional<base::Time> not_after;
};
MeshCertificateInfo ReadMeshCertificate(std::string_view cert_dir);

// The members of the panel status that the event feed and these documents read.
struct PanelPosture {
  MeshCertificateInfo certificates;
  // The resolved bind host is set and is neither "0.0.0.0" nor "::".
  bool mesh_only_effective = false;
  bool tls_enabled = false;  // the management listener serves TLS
  std::string mtls_mode;     // "disabled" without a configuration
};
// `cfg` may be null (the defaults).
PanelPosture BuildPanelPosture(const config::Config* cfg, bool tls_enabled);
// True when `bind_interface` resolves to a host that is not the unspecified address.
bool MeshOnlyEffective(std::string_view bind_interface);

// "missing" (not present), "unknown" (no expiry), "expired", "expiring_soon" (at most 14 days
// left) or "healthy".
std::string CertificateStatus(bool present, const std::optional<base::Time>& not_after,
                              base::Time now);

base::Json BuildCertificatesDocument(const PanelPosture& posture, base::Time now);

struct ResourceCounts {
  int64_t services = 0, domains = 0, email = 0, ftp = 0;
};
// `session` may be null only outside the session chain; its fields are then empty.
base::Json BuildPolicyDocument(const auth::Session* session, const PanelPosture& posture,
                               bool cookie_secure, const ResourceCounts& counts);

// The certificate, management gateway and policy endpoints. `store` outlives the part;
// `gateway_status` gives the management gateway's status provider (null while it is off).
class DocumentsPart final : public module::Part {
 public:
  using GatewayStatus = std::function<std::shared_ptr<gateway::StatusProvider>()>;
  DocumentsPart(store::Store& store, const base::Clock& clock, module::ConfigSnapshot cfg,
                ListenerTLS tls_enabled, GatewayStatus gateway_status);

  std::string_view Name() const override { return "control documents"; }
  void RegisterRoutes(module::RouteRegistrar& routes) override;

 private:
  // GET /api/v1/certificates and /api/v1/certificates/list (admin-only).
  void Certificates(http::ResponseWriter& w, http::Request& r);
  // GET /api/v1/management/gateway (admin-only): the gateway status document.
  void GatewayStatusDocument(http::ResponseWriter& w, http::Request& r);
  // GET /api/v1/management/gateway/ca.pem (admin-only): the CA certificate as a file download.
  void GatewayCAPEM(http::ResponseWriter& w, http::Request& r);
  // GET /api/v1/policy (view_system).
  void Policy(http::ResponseWriter& w, http::Request& r);

  PanelPosture Posture() const;

  store::Store& store_;
  const base::Clock& clock_;
  const module::ConfigSnapshot cfg_;
  const ListenerTLS tls_enabled_;
  const GatewayStatus gateway_status_;
};

}  // namespace vt::server
