// Loading certificates and keys that lie on disk (the node's own, or ones an operator put
// there). An input whose first byte is odd is DER: read as a certificate and as a SEC 1 EC key.
// Otherwise the rest is cut at its first NUL into the text of a certificate file and of a key
// file, which are loaded as files; every PEM block of the two texts is also read on its own.
// Properties: a PEM block written again reads back to itself; a certificate written back as
// DER reads back to the same encoding, fingerprint and names, its name list being its DNS names
// and addresses together; a key written back in its SEC 1 form reads back to the same key; and
// loading the two files succeeds exactly when the first block of the one is a certificate that
// reads and the first block of the other a key that reads.
#include "gateway/cert_load.h"

#include <fstream>

#include "gateway/cert_x509.h"
#include "gateway/openssl_util.h"
#include "support.h"
#include "testing/temp_dir.h"

namespace {

using namespace vt;
using namespace vt::gateway::internal;

void CheckCertificate(std::string_view der) {
  X509Ptr cert = ParseDERCertificate(der);
  if (!cert) return;
  const std::string again = CertificateDER(cert.get());
  X509Ptr reread = ParseDERCertificate(again);
  if (!reread || CertificateDER(reread.get()) != again) {
    fuzz::Fail("a certificate does not read back", "");
  }
  if (CertificateFingerprint(cert.get()) != CertificateFingerprint(reread.get())) {
    fuzz::Fail("a fingerprint changes on reading back", "");
  }
  const std::vector<std::string> hosts = CertificateHosts(cert.get());
  const SanLists lists = CertificateSanLists(cert.get());
  if (hosts != CertificateHosts(reread.get()) ||
      hosts.size() != lists.dns.size() + lists.ips.size()) {
    fuzz::Fail("the names of a certificate", "");
  }
  (void)IsCA(cert.get());
  (void)NotBefore(cert.get());
  (void)NotAfter(cert.get());
  (void)IssuedBy(cert.get(), cert.get());
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ClearOpenSSLErrors();
  if (pub != nullptr && EVP_PKEY_is_a(pub, "EC") && !KeysMatch(pub, pub)) {
    fuzz::Fail("a key does not match itself", "");
  }
  (void)LeafCertificateReusable(cert.get(), pub, hosts, NotBefore(cert.get()), {});
}

void CheckKey(std::string_view der) {
  auto key = DecodeECPrivateKey(der);
  if (!key) return;
  auto pem = EncodeECPrivateKey(key->get());
  if (!pem) return;  // keys without a usable curve are refused when written
  PemBlock block;
  if (!FirstPemBlock(*pem, &block) || block.type != "EC PRIVATE KEY") {
    fuzz::Fail("a written key is no PEM block", *pem);
  }
  auto again = DecodeECPrivateKey(block.der);
  if (!again) fuzz::Fail("a written key does not read back", again.error().message());
  if (!KeysMatch(key->get(), again->get())) fuzz::Fail("a key reads back otherwise", "");
}

// Every PEM block of `text`, each read on its own; the first one in *first.
void CheckBlocks(std::string_view text, PemBlock* first, bool* has_first) {
  *has_first = false;
  for (int n = 0; n < 8; ++n) {
    PemBlock block;
    if (!FirstPemBlock(text, &block)) return;
    if (n == 0) {
      *first = block;
      *has_first = true;
    }
    PemBlock reread;
    if (!FirstPemBlock(EncodePem(block.type, block.der), &reread) || reread.type != block.type ||
        reread.der != block.der) {
      fuzz::Fail("a PEM block does not read back", block.type);
    }
    if (block.type == "CERTIFICATE") CheckCertificate(block.der);
    CheckKey(block.der);
    const size_t end = text.find("-----END");
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 8);
  }
}

struct Files {
  testing::TempDir dir;
  const std::string cert = dir.Join("cert.pem");
  const std::string key = dir.Join("key.pem");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Files* files = new Files();
  if (size == 0) return 0;
  const std::string_view rest = fuzz::Text(data + 1, size - 1);
  if (data[0] & 1) {
    CheckCertificate(rest);
    CheckKey(rest);
    return 0;
  }
  const size_t nul = rest.find('\0');
  const std::string_view cert_text = rest.substr(0, nul);
  const std::string_view key_text = nul == std::string_view::npos ? "" : rest.substr(nul + 1);
  PemBlock cert_block, key_block;
  bool has_cert = false, has_key = false;
  CheckBlocks(cert_text, &cert_block, &has_cert);
  CheckBlocks(key_text, &key_block, &has_key);
  std::ofstream(files->cert, std::ios::binary | std::ios::trunc) << cert_text;
  std::ofstream(files->key, std::ios::binary | std::ios::trunc) << key_text;
  const bool want = has_cert && cert_block.type == "CERTIFICATE" &&
                    ParseDERCertificate(cert_block.der) != nullptr && has_key &&
                    DecodeECPrivateKey(key_block.der).has_value();
  auto loaded = LoadCertificateAndKey(files->cert, files->key);
  if (loaded.has_value() != want) {
    fuzz::Fail("loading the files disagrees with reading their blocks",
               loaded ? "loaded" : loaded.error().message());
  }
  if (loaded && (!loaded->cert || !loaded->key)) fuzz::Fail("a load without its objects", "");
  ClearOpenSSLErrors();
  return 0;
}
