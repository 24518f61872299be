#include "gateway/client_cert.h"

#include <openssl/x509_vfy.h>

#include "base/files.h"
#include "gateway/openssl_util.h"

namespace vt::gateway {

using internal::X509Ptr;

base::Status VerifyClientCertificate(const std::vector<std::string>& chain_der,
                                     const std::string& ca_file, const base::Clock& clock) {
  if (chain_der.empty() || chain_der.front().empty()) {
    return base::InvalidArgument("empty or nil certificate chain");
  }
  auto pem = base::ReadFile(ca_file);
  if (!pem) return base::Wrap(pem.error(), "failed to load MeshCA cert");
  std::vector<X509Ptr> anchors = internal::AllPemCertificates(*pem);
  if (anchors.empty()) return base::FailedPrecondition("failed to parse MeshCA cert");

  X509Ptr leaf = internal::ParseDERCertificate(chain_der.front());
  if (!leaf) return base::InvalidArgument("parse client certificate");

  internal::X509StorePtr store(X509_STORE_new());
  if (!store) return internal::OpenSSLError("new certificate store");
  for (const X509Ptr& ca : anchors) {
    if (X509_STORE_add_cert(store.get(), ca.get()) != 1) internal::ClearOpenSSLErrors();
  }
  internal::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr) != 1) {
    return internal::OpenSSLError("new verification context");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Every certificate in the file is an anchor, whether it is a root or an intermediate.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_USE_CHECK_TIME);
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(clock.Now().Unix()));
  if (X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT) != 1) {
    return internal::OpenSSLError("set verification purpose");
  }
  const int ok = X509_verify_cert(ctx.get());
  const int err = X509_STORE_CTX_get_error(ctx.get());
  internal::ClearOpenSSLErrors();
  if (ok != 1) {
    return base::PermissionDenied(std::string("client certificate not issued by MeshCA: ") +
                                  X509_verify_cert_error_string(err));
  }
  return base::Ok();
}

std::string CertificateCommonName(std::string_view der) {
  X509Ptr cert = internal::ParseDERCertificate(der);
  if (!cert) return {};
  X509_NAME* name = X509_get_subject_name(cert.get());
  const int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) {
    internal::ClearOpenSSLErrors();
    return {};
  }
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace vt::gateway
