/*
 * Matches a file name against a wildcard pattern in two stages. The pattern is first turned into a
 * list of tokens, which is where syntax errors are found, before the name is looked at. The name
 * is then decoded into code points and compared token by token, with a single point to go back to
 * when a star took too little.
 */
#include "files/match.h"

#include <vector>

namespace vt::files {
namespace {

// One code point of `s` at `*pos` (a byte that starts no valid sequence counts as itself).
char32_t NextRune(std::string_view s, size_t* pos) {
  // The caller must ensure that `*pos` is inside `s`. At least one byte is consumed, so loops over
  // a string always end.
  const auto b0 = static_cast<unsigned char>(s[*pos]);
  size_t len = 1;
  char32_t r = b0;
  if (b0 >= 0xC0 && b0 < 0xE0) {
    len = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 < 0xF0) {
    len = 3;
    r = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 < 0xF8) {
    len = 4;
    r = b0 & 0x07;
  }
  if (len > 1) {
    if (*pos + len > s.size()) {
      len = 1;
      r = b0;
    } else {
      for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[*pos + i]);
        // A broken sequence falls back to its first byte alone, and the bytes after it are read
        // again: E2 82 41 gives E2, 82 and then "A".
        if ((b & 0xC0) != 0x80) {
          len = 1;
          r = b0;
          break;
        }
        // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
        r = (r << 6) | (b & 0x3F);
      }
    }
  }
  *pos += len;
  return r;
}

struct Token {
  enum Kind { kStar, kAny, kSet, kLiteral } kind;
  char32_t literal = 0;
  bool negate = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  bool Matches(char32_t c) const {
    switch (kind) {
      case kAny:
        return true;
      case kLiteral:
        return c == literal;
      case kSet: {
        bool in = false;
        // Both ends are inclusive, so a reversed range such as "z-a" holds nothing.
        for (const auto& [lo, hi] : ranges) in = in || (lo <= c && c <= hi);
        return in != negate;
      }
      case kStar:
        break;
    }
    return false;
  }
};

const base::Error kBadPattern = base::InvalidArgument("syntax error in pattern");

// A set member: a code point, "\" escaping the next one; "-" and "]" may not stand alone.
bool SetChar(std::string_view p, size_t* pos, char32_t* out) {
  if (*pos >= p.size() || p[*pos] == '-' || p[*pos] == ']') return false;
  if (p[*pos] == '\\') {
    ++*pos;
    if (*pos >= p.size()) return false;
  }
  *out = NextRune(p, pos);
  return true;
}

base::Result<std::vector<Token>> Tokenize(std::string_view p) {
  std::vector<Token> out;
  size_t pos = 0;
  while (pos < p.size()) {
    const char c = p[pos];
    if (c == '*') {
      ++pos;
      // A run of stars means the same as one star, so "a**b" yields three tokens.
      if (out.empty() || out.back().kind != Token::kStar) out.push_back({Token::kStar});
    } else if (c == '?') {
      ++pos;
      out.push_back({Token::kAny});
    } else if (c == '[') {
      ++pos;
      Token t{Token::kSet};
      if (pos < p.size() && p[pos] == '^') {
        t.negate = true;
        ++pos;
      }
      for (;;) {
        // "]" closes the set once it has a member. In "[]", or when the pattern ends early,
        // SetChar is reached instead and refuses.
        if (pos < p.size() && p[pos] == ']' && !t.ranges.empty()) {
          ++pos;
          break;
        }
        char32_t lo = 0, hi = 0;
        if (!SetChar(p, &pos, &lo)) return kBadPattern;
        hi = lo;
        if (pos < p.size() && p[pos] == '-') {
          ++pos;
          if (!SetChar(p, &pos, &hi)) return kBadPattern;
        }
        t.ranges.emplace_back(lo, hi);
      }
      out.push_back(std::move(t));
    } else {
      if (c == '\\') {
        ++pos;
        if (pos >= p.size()) return kBadPattern;
      }
      Token t{Token::kLiteral};
      t.literal = NextRune(p, &pos);
      out.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace

base::Result<bool> MatchName(std::string_view pattern, std::string_view name) {
  VT_ASSIGN_OR_RETURN(const std::vector<Token> tokens, Tokenize(pattern));
  std::vector<char32_t> runes;
  for (size_t pos = 0; pos < name.size();) runes.push_back(NextRune(name, &pos));

  // Two pointers with one back-tracking point: the last star seen and where its run ends.
  size_t t = 0, n = 0;
  size_t star = std::string_view::npos, star_n = 0;
  while (n < runes.size()) {
    if (t < tokens.size() && tokens[t].kind == Token::kStar) {
      // The star first takes nothing; matching goes on with the token after it.
      star = t++;
      star_n = n;
    } else if (t < tokens.size() && tokens[t].Matches(runes[n])) {
      ++t;
      ++n;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and the rest is tried again. "*ab" on
      // "aab" fails at the second "a", restarts from there and matches.
      t = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == Token::kStar) ++t;
  // Tokens left over mean the name was too short, as with "a?" on "a".
  return t == tokens.size();
}

}  // namespace vt::files
