// Client certificates: the TLS handshake settings that MTLSMode and the client CA file give
// (built once when the HTTPS listener starts), and the per-request check in front of the route
// table, which reads the live configuration instead. Stateless; the check holds the objects of
// MTLSDeps, which outlive it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "audit/logger.h"
#include "base/clock.h"
#include "base/result.h"
#include "http/request.h"
#include "module/live_config.h"
#include "net/tls.h"

namespace vt::server {

inline constexpr std::string_view kMTLSDisabled = "disabled";
inline constexpr std::string_view kMTLSOptional = "optional";
inline constexpr std::string_view kMTLSRequired = "required";

// The client-authentication part of the listener's TLS settings (the caller adds its
// certificate and key files): no configuration or "disabled" asks for no certificate;
// "optional" verifies one when sent; "required" demands one; any other text asks for none.
// With a client CA file set in an active mode, its certificates become the CA list. Errors:
// "failed to load MeshCA cert: <cause>", "failed to parse MeshCA cert".
base::Result<net::TLSServerConfig> ConfigureMTLS(const config::Config* cfg);

// The handshake mode ConfigureMTLS sets for a mode text, as one of the three names above
// ("disabled" for an unknown text, which asks for no certificate).
std::string_view HandshakeMTLSMode(std::string_view mode);

// What the per-request check reads: the live configuration, the clock certificates are checked
// against, and the audit log of its records (may be null: none are written).
struct MTLSDeps {
  module::ConfigSnapshot cfg;
  const base::Clock& clock;
  audit::AuditLogger* audit_log;
};

// The per-request client-certificate check in front of the route table: by the live MTLSMode
// ("disabled": nothing), re-verifies a verified chain against the CA file on disk (403
// "MTLS_INVALID") and demands one where the mode or the path prefixes say so (403
// "MTLS_REQUIRED"); writes "mtls_validation" audit records.
http::Handler MTLSMiddleware(MTLSDeps deps, http::Handler next);
// True when the leaf of `chain_der` verifies against the CA file of `cfg` as it is now. Logs its
// own file problems through the panel logger.
bool ValidateMeshCertificate(const config::Config& cfg, const base::Clock& clock,
                             const std::vector<std::string>& chain_der);

}  // namespace vt::server
