// Internal to the gateway library: loading existing certificate and key files, the rule under
// which an existing leaf is kept, and what a certificate names (hosts, fingerprint, issuer).
// Each function is stateless; OpenSSL objects are owned by the returned handles.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "gateway/cert_manager.h"
#include "gateway/openssl_util.h"

namespace vt::gateway::internal {

// Reads a certificate file whose first PEM block must be "CERTIFICATE".
base::Result<X509Ptr> LoadCertificate(const std::string& path);

struct CertAndKey {
  X509Ptr cert;
  PkeyPtr key;
};
// Reads a certificate file (first PEM block must be "CERTIFICATE") and a key file (first PEM
// block, whatever its label, parsed as a SEC 1 EC key).
base::Result<CertAndKey> LoadCertificateAndKey(const std::string& cert_path,
                                               const std::string& key_path);

// Both are EC public keys on the same curve with the same point.
bool KeysMatch(EVP_PKEY* a, EVP_PKEY* b);
// Basic constraints present with CA true.
bool IsCA(X509* cert);
// The rule under which an existing leaf is kept: not a CA, key matches, valid beyond
// now + margin and already valid now, and every host covered by a SAN entry.
bool LeafCertificateReusable(X509* cert, EVP_PKEY* key, const std::vector<std::string>& hosts,
                             base::Time now, base::Duration margin);
// The certificate's SAN entries (DNS names and IP addresses) as texts, in certificate order.
std::vector<std::string> CertificateHosts(X509* cert);
// The same entries apart: the DNS names and the IP addresses as text, each in certificate order.
struct SanLists {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};
SanLists CertificateSanLists(X509* cert);
std::string CertificateFingerprint(X509* cert);
// `cert` names `ca` as its issuer and carries a valid signature by the CA's key.
bool IssuedBy(X509* cert, X509* ca);

}  // namespace vt::gateway::internal
