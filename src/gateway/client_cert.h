// Re-verification of a TLS client certificate against the CA file as it is on disk now. The
// listener's handshake already verified the chain against the CA pool it loaded at start; this
// second check makes a changed CA file govern from the next request on. The parsed file is kept
// in a small cache keyed by its path and identity (device, inode, size, modification and change
// times), so it is read again only when it was replaced or rewritten. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/time.h"

namespace vt::gateway {

// Verifies `chain_der[0]` (the leaf, DER) with every certificate of the PEM file `ca_file` as a
// trust anchor, at the clock's current time, for client authentication (a certificate on the
// path that lists extended key usages must list client authentication or any usage). Later
// entries of the chain (intermediates the client sent) are deliberately not used: only CAs in the
// file are trusted. Errors, in order of the checks:
//   InvalidArgument "empty certificate chain or leaf"
//   (the read error) wrapped as "failed to load MeshCA cert"
//   FailedPrecondition "failed to parse MeshCA cert"   (no certificate in the file)
//   InvalidArgument "parse client certificate"          (the leaf is not DER X.509)
//   PermissionDenied "client certificate not issued by MeshCA: <OpenSSL's reason>"
// The two errors of the CA file carry the reason kMisconfigured: they are the operator's to fix,
// while the others are the client's.
base::Status VerifyClientCertificate(const std::vector<std::string>& chain_der,
                                     const std::string& ca_file,
                                     const base::Clock& clock = base::RealClock::Get());

// The subject common name of a DER certificate; empty when it has none or does not parse.
std::string CertificateCommonName(std::string_view der);

// What the node shows of a certificate file.
struct CertificateSummary {
  std::string common_name;  // empty when the subject has none
  base::Time not_after;
  std::string issuer_common_name;  // empty when the issuer has none
  base::Time not_before;
  std::vector<std::string> dns_names;     // the DNS entries of the alternative names, in order
  std::vector<std::string> ip_addresses;  // the IP entries as text ("10.0.0.1", "fd00::1")
};
// The first PEM block of `text` when it is a certificate that parses (text before the block is
// skipped); nothing otherwise.
std::optional<CertificateSummary> FirstPemCertificate(std::string_view text);
// Whether `text` holds at least one PEM certificate that parses.
bool HasPemCertificate(std::string_view text);

}  // namespace vt::gateway
