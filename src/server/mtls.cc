#include "server/mtls.h"

#include <string>

#include "audit/logger.h"
#include "base/files.h"
#include "base/log.h"
#include "config/config.h"
#include "gateway/client_cert.h"
#include "http/send.h"
#include "server/chains.h"

namespace vt::server {
namespace {

void AuditMTLS(const MTLSDeps& deps, const http::Request& r, const std::string& path,
               std::string result, std::string identity, std::string detail) {
  if (deps.audit_log == nullptr) return;
  audit::AuditEvent e;
  e.timestamp = deps.clock.Now();
  e.event = "mtls_validation";
  e.user_id = identity;
  e.username = std::move(identity);
  e.client_ip = module::ClientIP(r);
  e.resource = path;
  e.result = std::move(result);
  e.detail = std::move(detail);
  e.protocol = "http";
  deps.audit_log->Log(std::move(e));
}

// The first configured prefix of `path`, as a yes/no: a plain byte prefix, so an empty entry
// (from a doubled comma) covers every path.
bool PathNeedsCertificate(const config::Config& cfg, std::string_view path) {
  for (const auto& prefix : cfg.mtls_required_for_paths) {
    if (path.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace

std::string_view HandshakeMTLSMode(std::string_view mode) {
  if (mode == kMTLSOptional) return kMTLSOptional;
  if (mode == kMTLSRequired) return kMTLSRequired;
  return kMTLSDisabled;
}

base::Result<net::TLSServerConfig> ConfigureMTLS(const config::Config* cfg) {
  net::TLSServerConfig tls;
  if (cfg == nullptr || cfg->mtls_mode == kMTLSDisabled) return tls;
  if (cfg->mtls_mode == kMTLSOptional) {
    tls.client_auth = net::ClientAuth::kVerifyIfGiven;
  } else if (cfg->mtls_mode == kMTLSRequired) {
    tls.client_auth = net::ClientAuth::kRequireAndVerify;
  }
  if (!cfg->mtls_client_ca_file.empty()) {
    auto pem = base::ReadFile(cfg->mtls_client_ca_file);
    if (!pem) return base::Wrap(pem.error(), "failed to load MeshCA cert");
    if (!gateway::HasPemCertificate(*pem)) {
      return base::FailedPrecondition("failed to parse MeshCA cert");
    }
    tls.client_ca_pem = std::move(pem).value();
  }
  return tls;
}

bool ValidateMeshCertificate(const config::Config& cfg, const base::Clock& clock,
                             const std::vector<std::string>& chain_der) {
  if (cfg.mtls_client_ca_file.empty()) return false;
  if (chain_der.empty() || chain_der.front().empty()) {
    VT_PANEL_LOG("[mtls] empty or nil certificate chain");
    return false;
  }
  auto st = gateway::VerifyClientCertificate(chain_der, cfg.mtls_client_ca_file, clock);
  if (st) return true;
  // Problems with the CA file are the operator's to see; a certificate that merely does not
  // verify is the client's and only shows in the audit record.
  if (base::IsMisconfigured(st.error())) VT_PANEL_LOG("[mtls] {}", st.error().message());
  return false;
}

http::Handler MTLSMiddleware(MTLSDeps deps, http::Handler next) {
  return [deps = std::move(deps), next = std::move(next)](http::ResponseWriter& w,
                                                          http::Request& r) {
    const auto cfg = deps.cfg();
    if (!cfg || cfg->mtls_mode == kMTLSDisabled) {
      next(w, r);
      return;
    }
    const std::string path = r.DecodedPath();
    const bool path_needs_cert = PathNeedsCertificate(*cfg, path);
    if (r.tls && !r.peer_certificates.empty()) {
      if (!ValidateMeshCertificate(*cfg, deps.clock, r.peer_certificates)) {
        AuditMTLS(deps, r, path, "denied", "", "invalid mesh certificate");
        http::SendError(w, 403, "MTLS_INVALID", "client certificate not issued by MeshCA");
        return;
      }
      AuditMTLS(deps, r, path, "ok", gateway::CertificateCommonName(r.peer_certificates.front()),
                "mesh certificate validated");
      next(w, r);
      return;
    }
    if (cfg->mtls_mode == kMTLSRequired || path_needs_cert) {
      AuditMTLS(deps, r, path, "denied", "", "client certificate required");
      http::SendError(w, 403, "MTLS_REQUIRED", "client certificate required for this endpoint");
      return;
    }
    next(w, r);
  };
}

}  // namespace vt::server
