// Small text helpers shared by every subsystem: splitting, trimming, ASCII case, and %q quoting
// (Quote) for messages that quote user input.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::base {

std::vector<std::string> Split(std::string_view s, char sep);
std::string_view TrimSpace(std::string_view s);
// The words of `s` between runs of ASCII white space (no empty words), as views into `s`.
std::vector<std::string_view> Fields(std::string_view s);
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view needle);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Double-quoted, with backslash escapes (\" \\ \n \t \xNN, \u for non-printing code points).
std::string Quote(std::string_view s);
// Whole text as a base-10 integer (optional sign, no blanks); false when it is not one.
bool ParseInt64(std::string_view s, long long* out);
std::string HexEncode(std::string_view bytes);

// The hash of an unordered container of std::string keys (with std::equal_to<>) that looks a
// key up by a string_view, without making a string of it.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace vt::base
