/*
 * Decodes, encodes, classifies and case-maps Unicode characters with ICU. DecodeRune and
 * AppendRune are the only places that touch UTF-8 bytes; the case mappings run each character
 * through both, so ill-formed input comes out as well-formed text.
 */
#include "text/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vt::text {

char32_t DecodeRune(std::string_view s, size_t* pos) {
  UChar32 c;
  size_t i = *pos;
  // The macro reads the first byte without a bounds check, so *pos must be less than s.size() on
  // entry; loops test this before each call.
  U8_NEXT_OR_FFFD(s.data(), i, s.size(), c);
  *pos = i;
  return static_cast<char32_t>(c);
}

void AppendRune(char32_t c, std::string* out) {
  // Surrogates and values above U+10FFFF have no UTF-8 form.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC becomes E2 82 AC: its top 4 bits, then two groups of 6 bits.
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string RuneText(char32_t c) {
  std::string out;
  AppendRune(c, &out);
  return out;
}

// The mask covers all the letter categories, so letters of scripts without case count too.
bool IsLetter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }
bool IsUpper(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_UPPERCASE_LETTER; }
bool IsLower(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_LOWERCASE_LETTER; }
bool IsDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }
bool IsSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

namespace {

template <typename Map>
std::string MapText(std::string_view s, Map map) {
  std::string out;
  // Only an estimate, as mapping can change the byte length: U+212A takes three bytes, its lower
  // case "k" one.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char32_t c = DecodeRune(s, &i);
    AppendRune(static_cast<char32_t>(map(static_cast<UChar32>(c))), &out);
  }
  return out;
}

}  // namespace

std::string ToLowerText(std::string_view s) {
  return MapText(s, [](UChar32 c) { return u_tolower(c); });
}

std::string ToUpperText(std::string_view s) {
  return MapText(s, [](UChar32 c) { return u_toupper(c); });
}

}  // namespace vt::text
