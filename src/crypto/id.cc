#include "crypto/id.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>

#include "base/log.h"
#include "base/strings.h"

namespace vt::crypto {

namespace {

base::Error RandomSourceFailed() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return base::Unavailable(std::string("secure random source failed: ") + buf);
}

// Small requests (identifiers, tokens: one per HTTP request) are served from a per-thread block
// of the secure generator's output, each byte handed out once, so a request does not pay for a
// generator call (its lock and fork check) of its own. A forked child starts with empty blocks:
// the generation counter moves in the child, and a block of another generation is dropped.
constexpr size_t kPoolBytes = 1024;
constexpr size_t kPooledRequestMax = 64;
std::atomic<uint64_t> pool_generation{0};

struct Pool {
  unsigned char bytes[kPoolBytes];
  size_t used = kPoolBytes;
  uint64_t generation = 0;
};

bool TakePooled(unsigned char* out, size_t n) {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { pool_generation.fetch_add(1); });
    return true;
  }();
  (void)registered;
  thread_local Pool pool;
  const uint64_t generation = pool_generation.load(std::memory_order_relaxed);
  if (pool.generation != generation || kPoolBytes - pool.used < n) {
    OPENSSL_cleanse(pool.bytes, sizeof pool.bytes);
    if (RAND_bytes(pool.bytes, static_cast<int>(kPoolBytes)) != 1) {
      pool.used = kPoolBytes;
      return false;
    }
    pool.used = 0;
    pool.generation = generation;
  }
  std::memcpy(out, pool.bytes + pool.used, n);
  OPENSSL_cleanse(pool.bytes + pool.used, n);  // handed out once
  pool.used += n;
  return true;
}

}  // namespace

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (n <= kPooledRequestMax) {
    if (!TakePooled(dst, n)) return RandomSourceFailed();
    return out;
  }
  if (n > static_cast<size_t>(INT_MAX) || RAND_bytes(dst, static_cast<int>(n)) != 1) {
    return RandomSourceFailed();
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
  // One context a thread, set up again for each digest: a new one would cost two allocations.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                                 &EVP_MD_CTX_free);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 over memory fails only with a broken crypto library; going on would store and
  // compare meaningless digests.
  if (sha256 == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
    base::Fatal("[shared] SHA-256 digest failed");
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace vt::crypto
