/*
 * Hashes passwords with bcrypt and checks a password against a stored hash. Both paths first
 * reduce the password to its used bytes with UsedBytes, then run Crypt; hashing gives it a freshly
 * made salt setting, while comparing gives it the stored hash, from which crypt reads version,
 * cost and salt again. The phrase copy is wiped once Crypt returns.
 */
#include "crypto/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto/id.h"

namespace vt::crypto {
namespace {

constexpr size_t kHashLen = 60;
constexpr size_t kSaltBytes = 16;

bool IsBcryptAlphabet(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

// The bytes that take part in hashing and comparing, NUL-terminated for libxcrypt.
base::Result<std::string> UsedBytes(std::string_view password) {
  // The cut comes before the NUL search: a NUL at index 71 is refused, one at index 72 is dropped
  // with the rest.
  if (password.size() > kBcryptMaxPasswordBytes) {
    password = password.substr(0, kBcryptMaxPasswordBytes);
  }
  if (password.find('\0') != std::string_view::npos) {
    return base::InvalidArgument("password must not contain a NUL byte");
  }
  return std::string(password);
}

// bcrypt of `phrase` under `setting` (a salt or a stored hash).
base::Result<std::string> Crypt(const std::string& phrase, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // Read errno at once, since the calls below may change it before the error text is built.
  const int err = errno;
  // A text starting with '*' is crypt's failure token, not a hash.
  const bool ok = out != nullptr && out[0] != '*';
  std::string hash = ok ? std::string(out) : std::string();
  // crypt_data holds a copy of the phrase; clear it before the buffer is freed.
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  if (!ok) return base::Internal(std::string("bcrypt: ") + std::strerror(err));
  return hash;
}

}  // namespace

bool IsBcryptHash(std::string_view t) {
  // The length test comes first so that the fixed positions up to t[6] exist; 7 prefix characters
  // plus 53 of salt and digest make 60.
  if (t.size() != kHashLen || t[0] != '$' || t[1] != '2' ||
      (t[2] != 'a' && t[2] != 'b' && t[2] != 'y') || t[3] != '$' || t[6] != '$') {
    return false;
  }
  if (t[4] < '0' || t[4] > '9' || t[5] < '0' || t[5] > '9') return false;
  const int cost = (t[4] - '0') * 10 + (t[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (size_t i = 7; i < t.size(); ++i) {
    if (!IsBcryptAlphabet(t[i])) return false;
  }
  return true;
}

int HashingCost() {
#ifdef VT_TEST_HOOKS
  static const int cost = [] {
    const char* v = std::getenv("VT_TEST_BCRYPT_COST");
    if (v == nullptr) return kBcryptCost;
    const int n = std::atoi(v);
    // atoi gives 0 for text that is no number, which falls back to kBcryptCost like a value out of
    // range.
    return n >= 4 && n <= 31 ? n : kBcryptCost;
  }();
  return cost;
#else
  return kBcryptCost;
#endif
}

base::Result<std::string> HashPassword(std::string_view password) {
  return HashPasswordWithCost(password, HashingCost());
}

base::Result<std::string> HashPasswordWithCost(std::string_view password, int cost) {
  if (cost < 4 || cost > 31) return base::InvalidArgument("bcrypt: cost out of range");
  VT_ASSIGN_OR_RETURN(std::string phrase, UsedBytes(password));
  VT_ASSIGN_OR_RETURN(std::string salt_bytes, RandomBytes(kSaltBytes));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), salt_bytes.data(),
                       static_cast<int>(salt_bytes.size()), setting, sizeof setting) == nullptr) {
    return base::Internal(std::string("bcrypt: salt: ") + std::strerror(errno));
  }
  auto hash = Crypt(phrase, setting);
  OPENSSL_cleanse(phrase.data(), phrase.size());
  return hash;
}

base::Status BcryptCompare(std::string_view stored_hash, std::string_view password) {
  if (!IsBcryptHash(stored_hash)) {
    return base::InvalidArgument("stored password hash is not a bcrypt hash");
  }
  VT_ASSIGN_OR_RETURN(std::string phrase, UsedBytes(password));
  auto computed = Crypt(phrase, std::string(stored_hash));
  OPENSSL_cleanse(phrase.data(), phrase.size());
  if (!computed) return computed.error();
  // CRYPTO_memcmp reads the same count from both buffers, so the lengths must agree first; its
  // time does not depend on where the bytes differ.
  if (computed->size() != stored_hash.size() ||
      CRYPTO_memcmp(computed->data(), stored_hash.data(), stored_hash.size()) != 0) {
    return base::Unauthenticated("password does not match");
  }
  return base::Ok();
}

}  // namespace vt::crypto
