/*
 * Checks bcrypt hashing and comparing against published vectors, against Python's crypt module
 * where it runs, and at the edges of the input rules: 72 bytes, NUL bytes, malformed hashes and
 * costs out of range. PythonCrypt runs a shell command and reports whether it got an answer; the
 * tests that use it do their local checks first and skip the rest without it.
 */
#include "crypto/bcrypt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/strings.h"
#include "testing/assert_ok.h"

namespace vt::crypto {
namespace {

// The lowest cost HashPasswordWithCost accepts: 2^4 = 16 rounds against 4096 at cost 12.
constexpr int kTestCost = 4;

// Runs Python's crypt module (an independent caller of the system's crypt) on a password and
// a salt or hash. Returns false when no usable interpreter with that module exists.
bool PythonCrypt(const std::string& password, const std::string& setting, std::string* out) {
  // Hex in argv keeps every byte of the password away from the shell.
  const std::string cmd =
      "/usr/bin/python3 -W ignore -c 'import crypt,sys; "
      "print(crypt.crypt(bytes.fromhex(sys.argv[1]).decode(), sys.argv[2]) or \"\")' '" +
      base::HexEncode(password) + "' '" + setting + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  std::string text;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  // A missing interpreter or a failed import ends with a nonzero status, which callers take as
  // unavailable, not as a mismatch.
  if (pclose(p) != 0) return false;
  *out = std::string(base::TrimSpace(text));
  return true;
}

TEST(BcryptTest, DefaultCostHashVerifiesHereAndWithIndependentCrypt) {
  const std::string pw = "correct horse battery staple";
  auto hash = HashPassword(pw);
  ASSERT_OK(hash);
  // This needs HashingCost() to be 12, so in a VT_TEST_HOOKS build VT_TEST_BCRYPT_COST must be
  // unset, 12 or out of range.
  EXPECT_EQ(hash->substr(0, 7), "$2a$12$");
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(IsBcryptHash(*hash));
  EXPECT_OK(BcryptCompare(*hash, pw));
  auto wrong = BcryptCompare(*hash, pw + "!");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code(), base::ErrorCode::kUnauthenticated);

  std::string rehashed;
  // GTEST_SKIP leaves the test here, so the checks above have already run.
  if (!PythonCrypt(pw, *hash, &rehashed)) GTEST_SKIP() << "python3 crypt module not available";
  // Crypt under a full hash reuses its salt and cost, so the same password must give the same 60
  // characters.
  EXPECT_EQ(rehashed, *hash);
}

TEST(BcryptTest, VerifiesHashesMadeElsewhere) {
  // Published bcrypt test vectors, and the same hash under the 2b and 2y version prefixes.
  struct Case {
    std::string hash;
    std::string password;
  } cases[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
      {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
      {"$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui",
       "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 "
       "are ignored"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy", ""},
      {"$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_OK(BcryptCompare(c.hash, c.password));
    // The extra byte goes in front because one added after the 72-byte case would be cut off and
    // still match.
    EXPECT_FALSE(BcryptCompare(c.hash, "x" + c.password).has_value());
  }

  // A fresh salt and hash from Python's crypt module.
  const std::string pw = "Pässwort-2024!";
  std::string hash;
  if (!PythonCrypt(pw, "$2b$04$TQ/i43wcElsC5lUwKy.l0.", &hash)) {
    GTEST_SKIP() << "python3 crypt module not available";
  }
  ASSERT_TRUE(IsBcryptHash(hash)) << hash;
  EXPECT_OK(BcryptCompare(hash, pw));
  EXPECT_FALSE(BcryptCompare(hash, "Passwort-2024!").has_value());
}

TEST(BcryptTest, OnlyTheFirst72BytesCount) {
  std::string long_pw(100, 'p');
  // A repeating alphabet makes neighbouring bytes differ: index 71 is 't' (71 % 26 = 19) and index
  // 72, the first past the cut, is 'u'.
  for (size_t i = 0; i < long_pw.size(); ++i) long_pw[i] = static_cast<char>('a' + i % 26);
  const std::string first72 = long_pw.substr(0, 72);
  std::string differs_at_73 = long_pw;
  differs_at_73[72] = '#';

  auto h_long = HashPasswordWithCost(long_pw, kTestCost);
  auto h_short = HashPasswordWithCost(first72, kTestCost);
  ASSERT_OK(h_long);
  ASSERT_OK(h_short);
  for (const std::string* h : {&*h_long, &*h_short}) {
    EXPECT_OK(BcryptCompare(*h, long_pw));
    EXPECT_OK(BcryptCompare(*h, first72));
    EXPECT_OK(BcryptCompare(*h, differs_at_73));
    // One byte fewer than the limit must fail, which shows that the 72nd byte still counts.
    EXPECT_FALSE(BcryptCompare(*h, first72.substr(0, 71)).has_value());
  }
  // A NUL byte past the used bytes is cut away like any other byte.
  EXPECT_OK(BcryptCompare(*h_short, first72 + std::string("\0x", 2)));
}

TEST(BcryptTest, RefusesPasswordsHoldingNul) {
  // The hashing library reads NUL-terminated text, so "abc\0def" would be hashed as "abc".
  const std::string with_nul("abc\0def", 7);
  auto h = HashPasswordWithCost(with_nul, kTestCost);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().code(), base::ErrorCode::kInvalidArgument);

  auto h_abc = HashPasswordWithCost("abc", kTestCost);
  ASSERT_OK(h_abc);
  EXPECT_OK(BcryptCompare(*h_abc, "abc"));
  EXPECT_FALSE(BcryptCompare(*h_abc, with_nul).has_value());
  // Passed on as C text these four bytes would read as "abc" and match, so the refusal has to come
  // from the NUL search over the full length.
  EXPECT_FALSE(BcryptCompare(*h_abc, std::string("abc\0", 4)).has_value());
}

TEST(BcryptTest, RefusesStoredTextsThatAreNoBcryptHash) {
  const std::string good = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  std::string bad_char = good;
  // Index 30 lies after the 7-character prefix, so length, version and cost stay valid and the
  // alphabet check alone must refuse it.
  bad_char[30] = '*';
  const std::string cases[] = {
      "",
      "U*U",
      good.substr(0, 59),
      good + "W",
      "$2x$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
      "$2a$03$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
      "$2a$32$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
      "$2a$5$CCCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
      "$1$abcdefgh$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJ",
      bad_char,
  };
  for (const auto& stored : cases) {
    SCOPED_TRACE(stored);
    EXPECT_FALSE(IsBcryptHash(stored));
    auto st = BcryptCompare(stored, "U*U");
    ASSERT_FALSE(st.has_value());
    // A malformed stored hash has its own code, apart from the kUnauthenticated of a wrong
    // password.
    EXPECT_EQ(st.error().code(), base::ErrorCode::kInvalidArgument);
  }
  EXPECT_FALSE(HashPasswordWithCost("x", 3).has_value());
  EXPECT_FALSE(HashPasswordWithCost("x", 32).has_value());
}

}  // namespace
}  // namespace vt::crypto
