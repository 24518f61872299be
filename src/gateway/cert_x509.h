// Internal to the gateway library: the X.509 steps behind EnsureCertificate that make new
// material (key and serial generation, the CA and leaf profiles, SEC 1 key encoding). Each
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

}  // namespace vt::gateway::internal
