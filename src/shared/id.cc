#include "shared/id.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "base/log.h"
#include "base/strings.h"

namespace vt::shared {

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > static_cast<size_t>(INT_MAX) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return base::Unavailable(std::string("secure random source failed: ") + buf);
  }
  return out;
}

base::Result<std::string> GenerateID() {
  auto bytes = RandomBytes(kIDBytes);
  if (!bytes) return base::Wrap(bytes.error(), "generate id");
  return base::HexEncode(*bytes);
}

std::string Sha256Hex(std::string_view data) {
  // Fetched once: naming the digest on every call looks it up in the provider tables under a
  // process-wide lock, and every authenticated request hashes its token.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 over memory fails only with a broken crypto library; going on would store and
  // compare meaningless digests.
  if (sha256 == nullptr || EVP_Digest(data.data(), data.size(), md, &len, sha256, nullptr) != 1) {
    base::Fatal("[shared] SHA-256 digest failed");
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace vt::shared
