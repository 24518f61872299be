/*
 * Checks the format and uniqueness of ids and CSRF tokens, the length of raw random output, and
 * SHA-256 digests against fixed hex values.
 */
#include "shared/id.h"

#include <gtest/gtest.h>

#include <set>

#include "shared/csrf.h"

namespace vt::shared {
namespace {

bool IsLowerHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(IDTest, IdentifiersAreDistinct64DigitLowerHex) {
  // One set takes both kinds, so an id that equals a token also fails; 200 rounds insert 400
  // distinct values.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = GenerateID();
    // ASSERT ends the test on a failure, as the lines below read the value through *id.
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(IsLowerHex64(*id)) << *id;
    EXPECT_TRUE(seen.insert(*id).second) << "repeated " << *id;
    auto csrf = GenerateCSRFToken();
    ASSERT_TRUE(csrf.has_value());
    EXPECT_TRUE(IsLowerHex64(*csrf)) << *csrf;
    EXPECT_TRUE(seen.insert(*csrf).second) << "repeated " << *csrf;
  }
}

TEST(IDTest, RandomBytesHasRequestedLength) {
  auto b = RandomBytes(16);
  ASSERT_TRUE(b.has_value());
  // Counts raw bytes: their hex text would be 32 long.
  EXPECT_EQ(b->size(), 16u);
}

TEST(IDTest, Sha256HexDigestsTheTextItself) {
  // The digest of a token is taken over its 64 hex characters, not the 32 bytes they encode.
  EXPECT_EQ(Sha256Hex(std::string(64, '0')),
            "60e05bd1b195af2f94112fa7197a5c88289058840ce7c6df9693756bc6250f55");
  EXPECT_NE(Sha256Hex(std::string(64, '0')), Sha256Hex(std::string(32, '\0')));
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace vt::shared
