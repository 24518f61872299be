// Internal to the gateway library: owning handles for OpenSSL objects, conversions between
// ASN.1 and base::Time, PEM block reading, and OpenSSL's error queue as a base::Error. Only the
// library's own .cc files include this header, so OpenSSL stays out of every public header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "net/openssl_ptr.h"

namespace vt::gateway::internal {

using net::BioPtr;
using net::BnPtr;
using net::GeneralNamesPtr;
using net::PkeyPtr;
using net::X509NamePtr;
using net::X509Ptr;
using net::X509StoreCtxPtr;
using net::X509StorePtr;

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
