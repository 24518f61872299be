/*
 * Converts between UTF-8 bytes and code points, and classifies and case-maps code points through
 * ICU. ToLowerText and ToUpperText run MapText, which decodes one character at a time, maps it and
 * appends its encoding. Malformed input is not an error: decoding and encoding both put
 * kReplacementChar in its place.
 */
#include "shared/unicode.h"

#include <unicode/uchar.h>

namespace vt::shared {

// `*pos` must be below s.size(). It moves past a whole valid sequence but by only one byte on a
// malformed one, so the next byte gets its own try: E2 82 41 gives two replacements, then 'A'.
char32_t DecodeRune(std::string_view s, size_t* pos) {
  const size_t i = *pos;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *pos = i + 1;
    return b0;
  }
  size_t len;
  char32_t cp;
  // C0 and C1 could only start overlong forms of ASCII; leaving them out here means two-byte forms
  // need no overlong check below.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    *pos = i + 1;
    return kReplacementChar;
  }
  if (i + len > s.size()) {
    *pos = i + 1;
    return kReplacementChar;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      *pos = i + 1;
      return kReplacementChar;
    }
    // Each continuation byte adds six low bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    *pos = i + 1;
    return kReplacementChar;
  }
  *pos = i + len;
  return cp;
}

void AppendRune(char32_t c, std::string* out) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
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

bool IsLetter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }
// Titlecase letters such as U+01C5 pass IsLetter but are neither upper nor lower.
bool IsUpper(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_UPPERCASE_LETTER; }
bool IsLower(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_LOWERCASE_LETTER; }
bool IsDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }
bool IsSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

namespace {

template <typename Map>
std::string MapText(std::string_view s, Map map) {
  std::string out;
  // Only a starting size: U+0250 takes two bytes, its upper case U+2C6F three.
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

}  // namespace vt::shared
