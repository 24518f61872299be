#include "gateway/client_cert.h"

#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "base/files.h"
#include "base/mutex.h"
#include "gateway/cert_load.h"
#include "gateway/openssl_util.h"

namespace vt::gateway {
namespace {

using internal::X509Ptr;

// What tells one version of a file from another without reading it.
using FileIdentity = std::tuple<dev_t, ino_t, off_t, int64_t, int64_t, int64_t, int64_t>;

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                      st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// The trust anchors of one version of a CA file; the store is only read once built.
struct Anchors {
  internal::X509StorePtr store;
};

// Reads and parses the file. Errors as VerifyClientCertificate gives them.
base::Result<std::shared_ptr<const Anchors>> LoadAnchors(const std::string& ca_file) {
  auto pem = base::ReadFile(ca_file);
  if (!pem) {
    return base::WithReason(base::Wrap(pem.error(), "failed to load MeshCA cert"),
                            base::ErrorReason::kMisconfigured);
  }
  std::vector<X509Ptr> certs = internal::AllPemCertificates(*pem);
  if (certs.empty()) {
    return base::WithReason(base::FailedPrecondition("failed to parse MeshCA cert"),
                            base::ErrorReason::kMisconfigured);
  }
  auto anchors = std::make_shared<Anchors>();
  anchors->store.reset(X509_STORE_new());
  if (!anchors->store) return internal::OpenSSLError("new certificate store");
  for (const X509Ptr& ca : certs) {
    if (X509_STORE_add_cert(anchors->store.get(), ca.get()) != 1) internal::ClearOpenSSLErrors();
  }
  return std::shared_ptr<const Anchors>(std::move(anchors));
}

// The parsed CA files by path, each with the identity of the version it was read from.
class AnchorCache {
 public:
  base::Result<std::shared_ptr<const Anchors>> Get(const std::string& path) {
    const auto before = IdentityOf(path);
    if (before) {
      base::MutexLock lock(mu_);
      auto it = entries_.find(path);
      if (it != entries_.end() && it->second.identity == *before) return it->second.anchors;
    }
    auto loaded = LoadAnchors(path);
    if (!loaded) return loaded;
    // Kept only when the file did not change while it was read.
    const auto after = IdentityOf(path);
    base::MutexLock lock(mu_);
    if (before && after == before) {
      if (entries_.size() >= kMaxFiles) entries_.clear();
      entries_[path] = {*before, *loaded};
    }
    return loaded;
  }

 private:
  static constexpr size_t kMaxFiles = 16;  // The node names one CA file; a bound all the same.
  struct Entry {
    FileIdentity identity;
    std::shared_ptr<const Anchors> anchors;
  };
  base::Mutex mu_;
  std::map<std::string, Entry> entries_ VT_GUARDED_BY(mu_);
};

AnchorCache& Cache() {
  static AnchorCache cache;
  return cache;
}

}  // namespace

base::Status VerifyClientCertificate(const std::vector<std::string>& chain_der,
                                     const std::string& ca_file, const base::Clock& clock) {
  if (chain_der.empty() || chain_der.front().empty()) {
    return base::InvalidArgument("empty certificate chain or leaf");
  }
  VT_ASSIGN_OR_RETURN(std::shared_ptr<const Anchors> anchors, Cache().Get(ca_file));

  X509Ptr leaf = internal::ParseDERCertificate(chain_der.front());
  if (!leaf) return base::InvalidArgument("parse client certificate");

  X509_STORE* store = anchors->store.get();
  internal::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf.get(), nullptr) != 1) {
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

namespace {

// The first common name of `name`; empty when it has none.
std::string NameCommonName(X509_NAME* name) {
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

}  // namespace

std::string CertificateCommonName(std::string_view der) {
  X509Ptr cert = internal::ParseDERCertificate(der);
  if (!cert) return {};
  return NameCommonName(X509_get_subject_name(cert.get()));
}

std::optional<CertificateSummary> FirstPemCertificate(std::string_view text) {
  internal::PemBlock block;
  if (!internal::FirstPemBlock(text, &block) || block.type != "CERTIFICATE") return std::nullopt;
  X509Ptr cert = internal::ParseDERCertificate(block.der);
  if (!cert) return std::nullopt;
  // A validity time that does not parse reads as the zero time.
  const base::Time not_after = internal::NotAfter(cert.get());
  if (not_after.IsZero()) return std::nullopt;
  internal::SanLists sans = internal::CertificateSanLists(cert.get());
  return CertificateSummary{.common_name = NameCommonName(X509_get_subject_name(cert.get())),
                            .not_after = not_after,
                            .issuer_common_name = NameCommonName(X509_get_issuer_name(cert.get())),
                            .not_before = internal::NotBefore(cert.get()),
                            .dns_names = std::move(sans.dns),
                            .ip_addresses = std::move(sans.ips)};
}

bool HasPemCertificate(std::string_view text) {
  return !internal::AllPemCertificates(text).empty();
}

}  // namespace vt::gateway
