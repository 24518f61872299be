// Unicode helpers for checks on client text: UTF-8 decoding that reads an ill-formed sequence
// as U+FFFD, character classes (letter, upper, lower, decimal digit, white space) and
// simple per-character case mapping. Backed by ICU's character database; stateless and
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vt::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character at s[*pos] and advances *pos past it. An ill-formed sequence (its
// longest invalid prefix, at least one byte) reads as U+FFFD.
char32_t DecodeRune(std::string_view s, size_t* pos);
// Appends the UTF-8 form of c.
void AppendRune(char32_t c, std::string* out);
// The UTF-8 text of one character.
std::string RuneText(char32_t c);

bool IsLetter(char32_t c);  // general category L
bool IsUpper(char32_t c);   // Lu
bool IsLower(char32_t c);   // Ll
bool IsDigit(char32_t c);   // Nd
bool IsSpace(char32_t c);   // White_Space

// Every character mapped through its simple lower/upper case mapping; invalid bytes become
// U+FFFD. Used for case-insensitive keyword tests, so "DOCKER" and "Sql:" match.
std::string ToLowerText(std::string_view s);
std::string ToUpperText(std::string_view s);

}  // namespace vt::text
