// Loading existing certificate files and deciding whether they can be kept.
#include "gateway/cert_load.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/files.h"
#include "base/strings.h"
#include "gateway/cert_x509.h"

namespace vt::gateway {

namespace internal {
namespace {

// The certificate's IP entries in 16-byte form, and its DNS names.
struct SanEntries {
  std::vector<IPAddress> ips;
  std::vector<std::string> dns;
  std::vector<std::string> ordered;   // All entries as text, in certificate order.
  std::vector<std::string> ip_texts;  // The IP entries as text, in certificate order.
};

SanEntries ReadSans(X509* cert) {
  SanEntries out;
  GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ClearOpenSSLErrors();
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    int type = 0;
    const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    if (value == nullptr) continue;
    const auto* data = ASN1_STRING_get0_data(value);
    const int len = ASN1_STRING_length(value);
    if (type == GEN_DNS) {
      std::string name(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
      out.dns.push_back(name);
      out.ordered.push_back(std::move(name));
    } else if (type == GEN_IPADD && (len == 4 || len == 16)) {
      IPAddress ip;
      if (len == 4) {
        ip.bytes[10] = ip.bytes[11] = 0xff;
        std::memcpy(ip.bytes + 12, data, 4);
      } else {
        std::memcpy(ip.bytes, data, 16);
      }
      char text[INET6_ADDRSTRLEN] = {};
      if (ip.IsV4()) {
        inet_ntop(AF_INET, ip.bytes + 12, text, sizeof text);
      } else {
        inet_ntop(AF_INET6, ip.bytes, text, sizeof text);
      }
      out.ips.push_back(ip);
      out.ordered.emplace_back(text);
      out.ip_texts.emplace_back(text);
    }
  }
  return out;
}

bool HostCovered(const SanEntries& sans, const std::string& host) {
  IPAddress ip;
  if (ParseIPAddress(host, &ip)) {
    for (const IPAddress& have : sans.ips) {
      if (have == ip) return true;
    }
    return false;
  }
  for (const std::string& name : sans.dns) {
    if (base::EqualFoldAscii(name, host)) return true;
  }
  return false;
}

}  // namespace

base::Result<X509Ptr> LoadCertificate(const std::string& path) {
  VT_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  PemBlock block;
  if (!FirstPemBlock(text, &block) || block.type != "CERTIFICATE") {
    return base::InvalidArgument(path + " does not contain a PEM certificate");
  }
  X509Ptr cert = ParseDERCertificate(block.der);
  if (!cert) return base::InvalidArgument("parse certificate " + path);
  return cert;
}

base::Result<CertAndKey> LoadCertificateAndKey(const std::string& cert_path,
                                               const std::string& key_path) {
  CertAndKey out;
  VT_ASSIGN_OR_RETURN(out.cert, LoadCertificate(cert_path));
  PemBlock block;
  VT_ASSIGN_OR_RETURN(std::string key_text, base::ReadFile(key_path));
  if (!FirstPemBlock(key_text, &block)) {
    return base::InvalidArgument(key_path + " does not contain a PEM private key");
  }
  OPENSSL_cleanse(key_text.data(), key_text.size());
  auto key = DecodeECPrivateKey(block.der);
  OPENSSL_cleanse(block.der.data(), block.der.size());
  if (!key) return base::Wrap(key.error(), "parse private key " + key_path);
  out.key = std::move(*key);
  return out;
}

bool KeysMatch(EVP_PKEY* a, EVP_PKEY* b) {
  if (a == nullptr || b == nullptr || !EVP_PKEY_is_a(a, "EC") || !EVP_PKEY_is_a(b, "EC")) {
    return false;
  }
  const bool eq = EVP_PKEY_eq(a, b) == 1;
  ClearOpenSSLErrors();
  return eq;
}

bool IsCA(X509* cert) { return (X509_get_extension_flags(cert) & EXFLAG_CA) != 0; }

bool LeafCertificateReusable(X509* cert, EVP_PKEY* key, const std::vector<std::string>& hosts,
                             base::Time now, base::Duration margin) {
  if (cert == nullptr || key == nullptr || IsCA(cert)) return false;
  if (!KeysMatch(X509_get0_pubkey(cert), key)) return false;
  if (!(NotAfter(cert) > now + margin)) return false;
  if (NotBefore(cert) > now) return false;
  const SanEntries sans = ReadSans(cert);
  for (const std::string& host : hosts) {
    if (!HostCovered(sans, host)) return false;
  }
  return true;
}

std::vector<std::string> CertificateHosts(X509* cert) { return ReadSans(cert).ordered; }

SanLists CertificateSanLists(X509* cert) {
  SanEntries sans = ReadSans(cert);
  return {std::move(sans.dns), std::move(sans.ip_texts)};
}

std::string CertificateFingerprint(X509* cert) { return FingerprintSHA256(CertificateDER(cert)); }

bool IssuedBy(X509* cert, X509* ca) {
  const bool ok =
      X509_check_issued(ca, cert) == X509_V_OK && X509_verify(cert, X509_get0_pubkey(ca)) == 1;
  ClearOpenSSLErrors();
  return ok;
}

}  // namespace internal
}  // namespace vt::gateway
