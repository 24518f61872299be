// Password hashing with bcrypt ("$2a$" form, cost 12, 16-byte salt from the secure random
// source) through libxcrypt. Both hashing and comparing use at most the first 72 bytes of a
// password, so two passwords sharing those bytes are the same password. A password whose
// used bytes hold a NUL byte is refused, since the hashing library would silently cut it
// there. Stateless and thread-safe; each call costs 2^cost key-schedule rounds.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vt::crypto {

inline constexpr int kBcryptCost = 12;
inline constexpr size_t kBcryptMaxPasswordBytes = 72;

// The cost new hashes are made at: kBcryptCost. Builds made for testing (VT_TEST_HOOKS, set by the
// ci preset) take another from VT_TEST_BCRYPT_COST (4 to 31) when it is set, so that outside
// tests, which create and sign in users by the hundred, spend their time on what they check
// rather than on key schedules; elsewhere the environment is never read.
int HashingCost();

// The 60-character bcrypt hash of the password at HashingCost().
base::Result<std::string> HashPassword(std::string_view password);
// The same at another cost (4 to 31); tests use a low cost to stay fast.
base::Result<std::string> HashPasswordWithCost(std::string_view password, int cost);

// Ok when `password` matches the stored hash (of any cost and of the versions 2a, 2b, 2y);
// an error for a mismatch or a stored text that is not a bcrypt hash.
base::Status BcryptCompare(std::string_view stored_hash, std::string_view password);

// True when the text has the shape of a bcrypt hash: "$2a$"/"$2b$"/"$2y$", a two-digit cost
// from 04 to 31, "$" and 53 characters of bcrypt's base64 alphabet.
bool IsBcryptHash(std::string_view text);

}  // namespace vt::crypto
