/*
 * Builds JSON documents about the node's certificate, exposure and resources, and serves them with
 * the management gateway's status and CA. A request takes the current configuration, turns it into
 * a PanelPosture by reading the certificate file and resolving the bind host, and passes that to a
 * builder. The builders touch neither store nor configuration; the handlers gather those inputs
 * first. Missing inputs mostly become defaults in the document, while the CA download answers 404
 * when it has nothing to send.
 */
#include "server/documents.h"

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "config/bind_host.h"
#include "config/config.h"
#include "gateway/client_cert.h"
#include "gateway/startup_tls.h"
#include "gateway/status.h"
#include "http/send.h"
#include "module/routes.h"
#include "server/chains.h"
#include "store/domains.h"
#include "store/email.h"
#include "store/ftp.h"
#include "store/services.h"

namespace vt::server {
namespace {

std::string BoolType(bool flag) { return flag ? "success" : "warning"; }

base::Json Surface(std::string_view id, std::string_view title, std::string_view detail,
                   std::string_view type, std::string_view section) {
  return {{"detail", detail}, {"id", id}, {"section", section}, {"title", title}, {"type", type}};
}

// A count that failed counts as 0.
int64_t CountOrZero(const base::Result<int64_t>& n) { return n ? *n : 0; }

}  // namespace

// Fills in as much as it can and stops at the first step that fails. The paths are set before the
// read, so a missing file still shows where it was expected. A file that is readable but does not
// parse stays present without an expiry, which CertificateStatus reports as "unknown". The key is
// named but not opened.
MeshCertificateInfo ReadMeshCertificate(std::string_view cert_dir) {
  MeshCertificateInfo info;
  if (cert_dir.empty()) return info;
  const gateway::ListenerCertificate paths = gateway::MeshTLSPaths(cert_dir);
  info.cert_file = paths.cert_path;
  info.key_file = paths.key_path;
  auto text = base::ReadFile(info.cert_file);
  if (!text) return info;
  info.present = true;
  if (auto cert = gateway::FirstPemCertificate(*text)) {
    info.subject = std::move(cert->common_name);
    info.not_after = cert->not_after;
  }
  return info;
}

// A host that cannot be resolved, or resolves to nothing, counts as not restricted, so a failure
// shows up as a warning in the policy document.
bool MeshOnlyEffective(std::string_view bind_interface) {
  auto host = config::ResolveBindHost(bind_interface);
  return host && !host->empty() && *host != "0.0.0.0" && *host != "::";
}

// Without a configuration no file is read and no host resolved; the certificate stays absent and
// the mesh flag false. `tls_enabled` is passed in because it describes the running listener, not
// the setting.
PanelPosture BuildPanelPosture(const config::Config* cfg, bool tls_enabled) {
  PanelPosture p;
  p.mtls_mode = cfg ? cfg->mtls_mode : "disabled";
  if (cfg) {
    p.certificates = ReadMeshCertificate(cfg->cert_dir);
    p.mesh_only_effective = MeshOnlyEffective(cfg->bind_interface);
  }
  p.tls_enabled = tls_enabled;
  return p;
}

std::string CertificateStatus(bool present, const std::optional<base::Time>& not_after,
                              base::Time now) {
  if (!present) return "missing";
  if (!not_after) return "unknown";
  const base::Duration left = *not_after - now;
  // Expiry is tested before the 14-day limit, since a negative remainder would pass that test too.
  // Exactly zero left is still "expiring_soon", as are exactly 14 days; one second more is
  // "healthy".
  if (left < base::Duration::zero()) return "expired";
  if (left <= std::chrono::hours(24 * 14)) return "expiring_soon";
  return "healthy";
}

base::Json BuildCertificatesDocument(const PanelPosture& posture, base::Time now) {
  const MeshCertificateInfo& c = posture.certificates;
  // A dictionary: members in ascending key order.
  base::Json item = base::Json::object();
  item["cert_file"] = c.cert_file;
  item["id"] = "mesh-runtime";
  item["key_file"] = c.key_file;
  item["mtls_mode"] = posture.mtls_mode;
  item["name"] = "Mesh Runtime Certificate";
  // An unknown expiry or subject is written as null, so the members are there for readers in every
  // case.
  item["not_after"] = c.not_after ? base::TimeJSON(*c.not_after) : base::Json(nullptr);
  item["present"] = c.present;
  item["scope"] = "panel";
  item["status"] = CertificateStatus(c.present, c.not_after, now);
  item["subject"] = c.subject ? base::Json(*c.subject) : base::Json(nullptr);
  // Independent of `present`: the file can exist while the listener serves plain HTTP.
  item["tls_active"] = posture.tls_enabled;

  base::Json data = base::Json::object();
  // The list holds its one item even when the certificate is missing, which is why the count below
  // is fixed at 1.
  data["items"] = base::Json::array({std::move(item)});
  data["summary"] = {
      {"count", 1}, {"mtls_mode", posture.mtls_mode}, {"tls_enabled", posture.tls_enabled}};
  return data;
}

base::Json BuildPolicyDocument(const auth::Session* session, const PanelPosture& posture,
                               bool cookie_secure, const ResourceCounts& counts) {
  // Started as an object so that a caller without permissions gets {} and not null, the value of a
  // default JSON variable.
  base::Json permissions = base::Json::object();
  if (session != nullptr) {
    // The granted value is copied along with the name, so a permission listed as false stays false
    // instead of looking granted.
    for (const auto& [name, granted] : session->Permissions()) permissions[name] = granted;
  }
  base::Json viewer = base::Json::object();
  viewer["permissions"] = std::move(permissions);
  viewer["role"] = session ? session->role : "";
  viewer["user_id"] = session ? session->user_id : "";
  viewer["username"] = session ? session->username : "";

  const bool mesh_only = posture.mesh_only_effective;
  base::Json surfaces = base::Json::array();
  surfaces.push_back(Surface(
      "panel-session-boundary", "Panel session boundary",
      cookie_secure ? "Secure cookies enabled for panel auth." : "Secure cookies are not enabled.",
      BoolType(cookie_secure), "panel"));
  surfaces.push_back(Surface("mesh-transport-scope", "Mesh transport scope",
                             mesh_only ? "Panel is effectively bound to a private mesh host."
                                       : "Panel exposure is broader than intended.",
                             BoolType(mesh_only), "network"));
  // This entry and its type are constant; no input of the builder changes them.
  surfaces.push_back(Surface("external-ingress-boundary", "External ingress boundary",
                             "Service publishing is delegated to the Morvek mesh ingress and WAF.",
                             "success", "network"));
  // The type is "info" because the counts carry no verdict, unlike the surfaces that go through
  // BoolType.
  surfaces.push_back(Surface("user-facing-identities", "User-facing identities",
                             fmt::format("{} domains, {} mailboxes, {} FTP accounts.",
                                         counts.domains, counts.email, counts.ftp),
                             "info", "identities"));

  base::Json data = base::Json::object();
  data["capabilities"] = {{"acl_api", false}, {"audit_api", true}, {"secrets_api", false}};
  data["resources"] = {{"domains", counts.domains},
                       {"email", counts.email},
                       {"ftp", counts.ftp},
                       {"services", counts.services}};
  data["surfaces"] = std::move(surfaces);
  data["viewer"] = std::move(viewer);
  return data;
}

DocumentsPart::DocumentsPart(store::Store& store, const base::Clock& clock,
                             module::ConfigSnapshot cfg, ListenerTLS tls_enabled,
                             GatewayStatus gateway_status)
    : store_(store),
      clock_(clock),
      cfg_(std::move(cfg)),
      tls_enabled_(std::move(tls_enabled)),
      gateway_status_(std::move(gateway_status)) {}

void DocumentsPart::RegisterRoutes(module::RouteRegistrar& routes) {
  // One handler serves both certificate paths, so their replies cannot drift apart.
  const http::Handler certificates = module::Method(this, &DocumentsPart::Certificates);
  routes.Add("GET /api/v1/certificates", module::ChainKind::kAdminOnly, "admin", certificates);
  routes.Add("GET /api/v1/certificates/list", module::ChainKind::kAdminOnly, "admin", certificates);
  routes.Add("GET /api/v1/management/gateway", module::ChainKind::kAdminOnly, "admin",
             module::Method(this, &DocumentsPart::GatewayStatusDocument));
  routes.Add("GET /api/v1/management/gateway/ca.pem", module::ChainKind::kAdminOnly, "admin",
             module::Method(this, &DocumentsPart::GatewayCAPEM));
  routes.Add("GET /api/v1/policy", module::ChainKind::kViewer, "view_system",
             module::Method(this, &DocumentsPart::Policy));
}

PanelPosture DocumentsPart::Posture() const {
  // The temporary snapshot lives until the end of this statement, which keeps the raw pointer
  // valid for the whole call; the posture returned holds copies only.
  return BuildPanelPosture(cfg_().get(), tls_enabled_());
}

void DocumentsPart::Certificates(http::ResponseWriter& w, http::Request&) {
  http::SendJSON(w, 200, BuildCertificatesDocument(Posture(), clock_.Now()));
}

void DocumentsPart::Policy(http::ResponseWriter& w, http::Request& r) {
  const auto session = module::SessionFromContext(r.ctx);
  // The counts start at 0 and each is read separately, so one failed query shows as 0 and the rest
  // of the document is still served.
  ResourceCounts counts;
  counts.services = CountOrZero(store::CountServices(store_));
  counts.domains = CountOrZero(store::CountDomains(store_));
  counts.email = CountOrZero(store::CountEmailAccounts(store_, ""));
  if (auto ftp = store::ListFTPUsers(store_)) counts.ftp = static_cast<int64_t>(ftp->size());
  // One snapshot supplies both the posture and the cookie setting. Asking twice could mix two
  // configurations if the setting changed in between.
  const auto cfg = cfg_();
  http::SendJSON(w, 200,
                 BuildPolicyDocument(session.get(), BuildPanelPosture(cfg.get(), tls_enabled_()),
                                     cfg && cfg->cookie_secure, counts));
}

void DocumentsPart::GatewayStatusDocument(http::ResponseWriter& w, http::Request&) {
  // The local pointer shares ownership, so the provider outlasts this request even if the gateway
  // is switched off meanwhile.
  const auto provider = gateway_status_();
  // A gateway that is off is a normal state here and gives a 200 with the disabled document,
  // whereas the CA download answers 404.
  const gateway::Status doc = provider ? provider->Status() : gateway::DisabledStatus();
  http::SendJSON(w, 200, gateway::StatusToJSON(doc));
}

void DocumentsPart::GatewayCAPEM(http::ResponseWriter& w, http::Request&) {
  const auto provider = gateway_status_();
  if (!provider) {
    http::SendError(w, 404, "NOT_FOUND", "management gateway is disabled");
    return;
  }
  auto ca = provider->CAPEM();
  // A running gateway that cannot supply its CA also gives 404, but with the provider's own
  // message, which tells the two cases apart.
  if (!ca) {
    http::SendError(w, 404, "NOT_FOUND", ca.error().message());
    return;
  }
  w.header().Set("Content-Type", "application/x-pem-file");
  w.header().Set("Content-Disposition",
                 "attachment; filename=\"morvek-vantrell-management-ca.pem\"");
  // Keeps caches from storing the file and later handing out a CA that has since been replaced.
  w.header().Set("Cache-Control", "no-store");
  // The header is left out when there is no fingerprint, so a client never compares against an
  // empty one.
  if (!ca->fingerprint.empty()) {
    w.header().Set("X-Morvek-CA-Fingerprint-SHA256", ca->fingerprint);
  }
  w.WriteHeader(200);
  w.Append(ca->pem);
}

}  // namespace vt::server
