// Internal to the gateway library: owning handles for OpenSSL objects, conversions between
// ASN.1 and base::Time, PEM block reading, and OpenSSL's error queue as a base::Error. Only the
// library's own .cc files include this header, so OpenSSL stays out of every public header.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace vt::gateway::internal {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct X509StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};

using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, GeneralNamesFree>;

// Drains OpenSSL's error queue into one message ("what: reason"); the queue is left empty so a
// later failure never reports a stale reason.
base::Error OpenSSLError(std::string_view what);
// Empties the error queue after a failure that is handled, not reported.
void ClearOpenSSLErrors();

// One PEM block: its type label and its decoded bytes.
struct PemBlock {
  std::string type;
  std::string der;
};
// The first PEM block of `text` (text before it is skipped); false when there is none.
bool FirstPemBlock(std::string_view text, PemBlock* out);
// Every block of type "CERTIFICATE" in `text`, parsed; blocks that fail to parse are skipped.
std::vector<X509Ptr> AllPemCertificates(std::string_view text);
// A block of type `type` around `der`.
std::string EncodePem(std::string_view type, std::string_view der);

X509Ptr ParseDERCertificate(std::string_view der);
std::string CertificateDER(X509* cert);

// Times of a certificate's validity in whole seconds, UTC.
base::Time ASN1TimeToTime(const ASN1_TIME* t);
base::Time NotBefore(X509* cert);
base::Time NotAfter(X509* cert);

}  // namespace vt::gateway::internal
