#include "gateway/cert_manager.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/strings.h"
#include "gateway/cert_load.h"
#include "gateway/cert_x509.h"
#include "gateway/paths.h"

namespace vt::gateway {
namespace {

using internal::CertAndKey;
using internal::JoinPath;
using internal::PkeyPtr;
using internal::X509Ptr;

std::string OrDefault(std::string_view value, std::string_view fallback) {
  const std::string_view trimmed = base::TrimSpace(value);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

// The option's last path element, or the default when nothing usable is left (an empty name,
// "." or ".." would point at a directory, never at a file inside the state directory).
std::string CertificateFilename(std::string_view option, std::string_view fallback) {
  std::string_view name = base::TrimSpace(option);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::string(fallback);
  return std::string(name);
}

// Writes a file through a temporary name in its directory and renames it into place.
base::Status WriteManagedFile(const std::string& path, std::string_view data, mode_t mode) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (auto st = base::MakeDirs(dir, 0700); !st) return base::Wrap(st.error(), "create " + dir);
  if (auto st = base::WriteFileAtomic(path, data, mode); !st) {
    return base::Wrap(st.error(), "replace " + path);
  }
  if (::chmod(path.c_str(), mode) != 0) return base::OSError("chmod", path, errno);
  return base::Ok();
}

base::Status WriteCertificate(const std::string& path, X509* cert) {
  const std::string pem = internal::EncodePem("CERTIFICATE", internal::CertificateDER(cert));
  if (pem.empty()) return base::Internal("encode certificate " + path);
  return WriteManagedFile(path, pem, 0644);
}

base::Status WriteKey(const std::string& path, EVP_PKEY* key) {
  auto pem = internal::EncodeECPrivateKey(key);
  if (!pem) return base::Wrap(pem.error(), "encode EC private key");
  base::Status st = WriteManagedFile(path, *pem, 0600);
  OPENSSL_cleanse(pem->data(), pem->size());
  return st;
}

// Re-reads a written certificate so the reported state describes exactly what is on disk.
base::Result<X509Ptr> ParseWritten(X509* cert) {
  X509Ptr parsed = internal::ParseDERCertificate(internal::CertificateDER(cert));
  if (!parsed) return base::Internal("certificate does not parse");
  return parsed;
}

struct Authority {
  X509Ptr cert;
  PkeyPtr key;
  bool generated = false;
};

base::Result<Authority> EnsureAuthority(const std::string& cert_path, const std::string& key_path,
                                        std::string_view common_name, base::Time now,
                                        const RandomSource& random) {
  if (auto loaded = internal::LoadCertificateAndKey(cert_path, key_path); loaded) {
    X509* cert = loaded->cert.get();
    if (internal::IsCA(cert) && internal::NotAfter(cert) > now + kRenewalMargin &&
        internal::KeysMatch(X509_get0_pubkey(cert), loaded->key.get())) {
      return Authority{std::move(loaded->cert), std::move(loaded->key), false};
    }
  }
  auto key = internal::GenerateP256Key();
  if (!key) return base::Wrap(key.error(), "generate management CA key");
  auto serial = internal::RandomSerial(random);
  if (!serial) return base::Wrap(serial.error(), "generate certificate serial");
  auto cert = internal::CreateCACertificate(key->get(), common_name, now, *serial);
  if (!cert) return base::Wrap(cert.error(), "create management CA certificate");
  VT_TRY(WriteCertificate(cert_path, cert->get()));
  VT_TRY(WriteKey(key_path, key->get()));
  auto parsed = ParseWritten(cert->get());
  if (!parsed) return base::Wrap(parsed.error(), "parse generated management CA certificate");
  return Authority{std::move(*parsed), std::move(*key), true};
}

void FillLeaf(X509* leaf, CertificateState* state) {
  state->cert_fingerprint_sha256 = internal::CertificateFingerprint(leaf);
  state->cert_not_before = internal::NotBefore(leaf);
  state->cert_not_after = internal::NotAfter(leaf);
}

}  // namespace

std::string FingerprintSHA256(std::string_view der) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(SHA256_DIGEST_LENGTH * 3 - 1);
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    if (i > 0) out += ':';
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

base::Result<CertificateState> EnsureCertificate(CertificateOptions options) {
  VT_ASSIGN_OR_RETURN(std::vector<std::string> hosts, NormalizeCertificateHosts(options.hosts));
  const std::string state_dir = OrDefault(options.state_dir, kDefaultStateDir);
  const std::string subject = OrDefault(options.subject_name, kDefaultSubjectName);
  const std::string label = OrDefault(options.label, kDefaultLabel);
  const base::Clock& clock = options.clock ? *options.clock : base::RealClock::Get();

  if (auto st = base::MakeDirs(state_dir, 0700); !st) {
    return base::Wrap(st.error(), "create " + label + " TLS state directory");
  }
  if (::chmod(state_dir.c_str(), 0700) != 0) {
    return base::Wrap(base::OSError("chmod", state_dir, errno),
                      "chmod " + label + " TLS state directory");
  }

  CertificateState state;
  state.ca_path =
      JoinPath(state_dir, CertificateFilename(options.ca_file_name, kDefaultCAFileName));
  state.ca_key_path =
      JoinPath(state_dir, CertificateFilename(options.ca_key_file_name, kDefaultCAKeyFileName));
  state.cert_path =
      JoinPath(state_dir, CertificateFilename(options.cert_file_name, kDefaultCertFileName));
  state.key_path =
      JoinPath(state_dir, CertificateFilename(options.key_file_name, kDefaultKeyFileName));
  state.hosts = hosts;

  VT_ASSIGN_OR_RETURN(Authority ca, EnsureAuthority(state.ca_path, state.ca_key_path,
                                                    subject + " CA", clock.Now(), options.random));
  state.generated_ca = ca.generated;
  state.ca_fingerprint_sha256 = internal::CertificateFingerprint(ca.cert.get());

  auto existing = internal::LoadCertificateAndKey(state.cert_path, state.key_path);
  if (existing && !ca.generated &&
      internal::LeafCertificateReusable(existing->cert.get(), existing->key.get(), hosts,
                                        clock.Now(), kRenewalMargin)) {
    FillLeaf(existing->cert.get(), &state);
    return state;
  }

  auto key = internal::GenerateP256Key();
  if (!key) return base::Wrap(key.error(), "generate management TLS key");
  auto serial = internal::RandomSerial(options.random);
  if (!serial) return base::Wrap(serial.error(), "generate certificate serial");
  auto leaf = internal::CreateLeafCertificate(key->get(), ca.cert.get(), ca.key.get(), subject,
                                              hosts, clock.Now(), *serial);
  if (!leaf) return base::Wrap(leaf.error(), "create management TLS certificate");
  VT_TRY(WriteCertificate(state.cert_path, leaf->get()));
  VT_TRY(WriteKey(state.key_path, key->get()));
  auto parsed = ParseWritten(leaf->get());
  if (!parsed) return base::Wrap(parsed.error(), "parse generated " + label + " certificate");
  FillLeaf(parsed->get(), &state);
  state.generated_leaf = true;
  state.rotated_leaf = existing.has_value();
  return state;
}

}  // namespace vt::gateway
