// Internal to the gateway library: the X.509 steps behind EnsureCertificate (key and serial
// generation, the CA and leaf profiles, SEC 1 key encoding, loading and the reuse rule). Each
// function is stateless; OpenSSL objects are owned by the returned handles.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "gateway/cert_manager.h"
#include "gateway/openssl_util.h"

namespace vt::gateway::internal {

base::Result<PkeyPtr> GenerateP256Key();
// 16 random bytes read as a big-endian integer: uniform in [0, 2^128).
base::Result<std::string> RandomSerial(const RandomSource& random);

// Self-signed CA: subject CN `common_name`, O "Morvek"; valid from now - 5 min to now + 3650 days;
// key usage certificate and CRL signing; basic constraints CA with path length 0.
base::Result<X509Ptr> CreateCACertificate(EVP_PKEY* key, std::string_view common_name,
                                          base::Time now, std::string_view serial);
// Leaf signed by the CA: subject CN `common_name`, O "Morvek"; valid from now - 5 min to
// now + 397 days; key usage digital signature; extended key usage server authentication; one
// subject alternative name per host (IP entry for an address, else DNS name), in list order.
base::Result<X509Ptr> CreateLeafCertificate(EVP_PKEY* leaf_key, X509* ca_cert, EVP_PKEY* ca_key,
                                            std::string_view common_name,
                                            const std::vector<std::string>& hosts, base::Time now,
                                            std::string_view serial);

// One "EC PRIVATE KEY" PEM block holding the SEC 1 (RFC 5915) DER form of the key.
base::Result<std::string> EncodeECPrivateKey(EVP_PKEY* key);
// The SEC 1 DER form only; PKCS#8 and other encodings are refused.
base::Result<PkeyPtr> DecodeECPrivateKey(std::string_view der);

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

// Paths as the file system sees them: "a//b/../c" becomes "a/c"; no file is consulted.
std::string CleanPath(std::string_view path);
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace vt::gateway::internal
