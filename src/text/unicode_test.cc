/*
 * Checks decoding, encoding, character classes and case mapping on characters from several scripts
 * and on ill-formed bytes, using a helper that decodes a whole string.
 */
#include "text/unicode.h"

#include <gtest/gtest.h>

#include <vector>

namespace vt::text {
namespace {

std::vector<char32_t> Decode(std::string_view s) {
  std::vector<char32_t> out;
  // The loop needs no step of its own because DecodeRune advances i by at least one byte.
  for (size_t i = 0; i < s.size();) out.push_back(DecodeRune(s, &i));
  return out;
}

TEST(UnicodeTest, DecodesAndReplacesIllFormedSequences) {
  EXPECT_EQ(Decode("aé€😀"), (std::vector<char32_t>{'a', 0xE9, 0x20AC, 0x1F600}));
  EXPECT_EQ(Decode("\xff"
                   "a"),
            (std::vector<char32_t>{kReplacementChar, 'a'}));
  // 0xC0 can't start a valid sequence and 0xAF can't stand alone, so each byte gives its own
  // replacement.
  EXPECT_EQ(Decode("\xC0\xAF"), (std::vector<char32_t>{kReplacementChar, kReplacementChar}));
  EXPECT_EQ(Decode("\xED\xA0\x80").front(), kReplacementChar);  // a surrogate
  EXPECT_EQ(Decode("\xE2\x82").front(), kReplacementChar);      // cut short
  EXPECT_EQ(RuneText(0x20AC), "€");
  EXPECT_EQ(RuneText(0xD800), "\uFFFD");
}

TEST(UnicodeTest, ClassesAndCaseMapping) {
  EXPECT_TRUE(IsLetter(U'ß') && IsLetter(U'Ж') && IsLetter(U'名'));
  EXPECT_FALSE(IsLetter(U'1') || IsLetter(U'_') || IsLetter(kReplacementChar));
  EXPECT_TRUE(IsUpper(U'Ä') && !IsUpper(U'ä') && IsLower(U'ä') && !IsLower(U'名'));
  // The Roman numeral is a letter number (Nl), not a decimal digit.
  EXPECT_TRUE(IsDigit(U'7') && IsDigit(U'٣') && !IsDigit(U'Ⅻ'));
  EXPECT_TRUE(IsSpace(U' ') && IsSpace(U'\t') && IsSpace(0x85) && IsSpace(0xA0) &&
              IsSpace(0x3000) && !IsSpace(U'x'));
  // The Kelvin sign U+212A lowers to a plain ASCII k.
  EXPECT_EQ(ToLowerText("SQL: ÄÖ Ж \u212A"), "sql: äö ж k");
  EXPECT_EQ(ToUpperText("paſſword ı"), "PASSWORD I");
}

}  // namespace
}  // namespace vt::text
