/*
 * Converts text to and from percent-escaped form and splits a query string into decoded values
 * grouped by key. The public converters are thin calls to one decoder and one encoder, whose flag
 * decides whether "+" and a blank stand for each other. ParseQuery cuts the raw text first and
 * decodes the parts afterwards, so an escaped "&" or "=" stays inside its key or value.
 */
#include "http/query.h"

namespace vt::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass: a decoded byte is appended and not scanned again, so "%2541" gives "%41",
// not "A".
base::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s, so an escape cut off at the end, such as "%4", fails like
      // "%zz" does.
      const int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string_view bad = s.substr(i, 3);
        return base::InvalidArgument("invalid URL escape \"" + std::string(bad) + "\"");
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (Unreserved(c)) {
      out += c;
    } else if (c == ' ' && query) {
      out += '+';
    } else {
      // A signed char above 0x7F would make a negative index into kHex; as unsigned, 0xC3 gives 12
      // and 3, so "%C3".
      const auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
base::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

QueryValues ParseQuery(std::string_view raw, base::Status* first_error) {
  QueryValues out;
  auto note = [&](base::Error err) {
    // Written only while it still holds Ok, so a caller's status that already carries an error is
    // left alone.
    if (first_error != nullptr && first_error->has_value()) *first_error = std::move(err);
  };
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // Tested before decoding: "a=1;b=2" is dropped as a whole, while "a=1%3B" keeps its semicolon
    // in the value.
    if (pair.find(';') != std::string_view::npos) {
      note(base::InvalidArgument("invalid semicolon separator in query"));
      continue;
    }
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      note(std::move(key).error());
      continue;
    }
    // Only the first "=" splits: "a=b=c" gives "b=c", and "a" gives the same empty value as "a=".
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      note(std::move(value).error());
      continue;
    }
    out[std::move(*key)].push_back(std::move(*value));
  }
  return out;
}

std::string QueryGet(const QueryValues& values, std::string_view key) {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return "";
  return it->second.front();
}

}  // namespace vt::http
