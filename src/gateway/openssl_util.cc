/*
 * Wraps OpenSSL's C calls for PEM, DER and ASN.1 times so that callers need not handle its buffers
 * or its error queue. Results come back in owning pointers or copied into strings, and the buffers
 * OpenSSL allocated are freed here. A failed parse returns false, null or an empty value and
 * clears the queue, so a later OpenSSLError does not pick up its entries.
 */
#include "gateway/openssl_util.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <ctime>

namespace vt::gateway::internal {

// The queue belongs to the thread, so call this on the thread where the OpenSSL call failed,
// before another call adds entries.
base::Error OpenSSLError(std::string_view what) {
  std::string reason;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (reason.empty()) reason = buf;  // The earliest entry names the root cause.
  }
  if (reason.empty()) reason = "unknown OpenSSL failure";
  std::string msg(what);
  msg += ": ";
  msg += reason;
  return base::Internal(std::move(msg));
}

void ClearOpenSSLErrors() { ERR_clear_error(); }

bool FirstPemBlock(std::string_view text, PemBlock* out) {
  // The BIO reads `text` in place without copying, so the text has to outlive it.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ClearOpenSSLErrors();
    return false;
  }
  // `out` is touched only on success. The three buffers belong to the caller of PEM_read_bio,
  // hence the copies and the frees.
  out->type = name;
  out->der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return true;
}

std::vector<X509Ptr> AllPemCertificates(std::string_view text) {
  std::vector<X509Ptr> certs;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return certs;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // Blocks of other types, such as a key, are passed over, so a file holding only a key gives an
    // empty list.
    if (std::string_view(name) == "CERTIFICATE") {
      X509Ptr cert = ParseDERCertificate(
          std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
      if (cert) certs.push_back(std::move(cert));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ClearOpenSSLErrors();  // The loop always ends on "no start line".
  return certs;
}

std::string EncodePem(std::string_view type, std::string_view der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  const std::string name(type);
  if (PEM_write_bio(bio.get(), name.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                    static_cast<long>(der.size())) <= 0) {
    ClearOpenSSLErrors();
    return {};
  }
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &p);
  // `p` points into the BIO's own memory, so the bytes are copied before the BIO is freed on
  // return.
  return std::string(p, static_cast<size_t>(n));
}

X509Ptr ParseDERCertificate(std::string_view der) {
  // d2i_X509 moves the pointer it is given past what it parsed, so it gets a local one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) ClearOpenSSLErrors();
  return cert;
}

std::string CertificateDER(X509* cert) {
  // A null buffer makes i2d_X509 allocate one, which must be freed after copying.
  unsigned char* buf = nullptr;
  const int n = i2d_X509(cert, &buf);
  if (n <= 0) {
    ClearOpenSSLErrors();
    return {};
  }
  std::string der(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return der;
}

base::Time ASN1TimeToTime(const ASN1_TIME* t) {
  struct tm tm = {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ClearOpenSSLErrors();
    return base::Time();
  }
  // timegm reads the fields as UTC; mktime would shift them by the local zone.
  return base::Time::FromUnix(static_cast<int64_t>(timegm(&tm)));
}

base::Time NotBefore(X509* cert) { return ASN1TimeToTime(X509_get0_notBefore(cert)); }
base::Time NotAfter(X509* cert) { return ASN1TimeToTime(X509_get0_notAfter(cert)); }

}  // namespace vt::gateway::internal
