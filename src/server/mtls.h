// The listener's side of client certificates: the TLS handshake settings that MTLSMode and the
// client CA file give. Built once when the HTTPS listener starts; the per-request check
// (MTLSMiddleware, chains.h) reads the live configuration instead. Stateless.
#pragma once

#include <string_view>

#include "base/result.h"
#include "net/tls.h"

namespace vt::config {
struct Config;
}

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

}  // namespace vt::server
