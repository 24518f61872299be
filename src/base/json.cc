/*
 * Turns a Json tree into text by appending to one string, and holds the number, base64 and member
 * lookup helpers around it. WriteJSON and WriteJSONIndent both start the recursive Write at depth
 * 0; an empty indent is what selects the compact form. Strings, member names and base64 of binary
 * values all pass through WriteString, so escaping is decided in one place. Only a NaN or infinite
 * number makes the writing fail, and the error passes up through each level.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace vt::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t Utf8SeqLen(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t cp;
  if (b0 < 0x80) return 1;
  // C0 and C1 could only begin overlong forms, F5 and above only values past U+10FFFF, and 80 to
  // BF are continuation bytes, so none of them starts a sequence.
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
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Well-formed bits can still spell a forbidden value: E0 80 80 gives 0 (overlong), ED A0 80
  // gives D800 (a surrogate) and F4 90 80 80 gives 110000 (too large).
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

void WriteString(std::string_view s, std::string* out) {
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    // A run of characters that go out as they are is appended at once.
    size_t plain = i;
    while (plain < s.size()) {
      const auto p = static_cast<unsigned char>(s[plain]);
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\' || p == '<' || p == '>' || p == '&') break;
      ++plain;
    }
    if (plain > i) {
      out->append(s.data() + i, plain - i);
      i = plain;
      // The run may have ended at the end of the text, so the loop condition must be checked again
      // before s[i] is read.
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          *out += "\\\"";
          break;
        case '\\':
          *out += "\\\\";
          break;
        case '\n':
          *out += "\\n";
          break;
        case '\r':
          *out += "\\r";
          break;
        case '\t':
          *out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            *out += "\\u00";
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0xF]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t n = Utf8SeqLen(s, i);
    if (n == 0) {
      *out += "\\ufffd";
      // Skipping a single byte lets decoding resume at the next possible start. A cut-off sequence
      // E2 82 at the end therefore yields two replacement characters.
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. Testing n == 3 first guarantees that the two
    // following bytes exist.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      *out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
  out->push_back('"');
}

// Appends `v` to `out`, with `depth` counting the containers around it. On failure `out` keeps the
// text written so far, so callers must drop it, as the two public writers do.
Status Write(const Json& v, std::string_view indent, int depth, std::string* out) {
  auto newline = [&](int d) {
    if (indent.empty()) return;
    out->push_back('\n');
    for (int k = 0; k < d; ++k) out->append(indent);
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      *out += "null";
      break;
    case Json::value_t::boolean:
      *out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      *out += std::to_string(v.get<int64_t>());
      break;
    // Unsigned values need their own case: one above the int64_t maximum would come out negative
    // if read as signed.
    case Json::value_t::number_unsigned:
      *out += std::to_string(v.get<uint64_t>());
      break;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d) || std::isinf(d)) {
        return InvalidArgument(fmt::format("json: unsupported value: {}",
                                           std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
      }
      *out += FormatJSONNumber(d);
      break;
    }
    case Json::value_t::string:
      WriteString(v.get_ref<const std::string&>(), out);
      break;
    case Json::value_t::binary: {
      const auto& bin = v.get_binary();
      WriteString(
          Base64Encode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size())),
          out);
      break;
    }
    case Json::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out->push_back(',');
        first = false;
        newline(depth + 1);
        VT_TRY(Write(e, indent, depth + 1, out));
      }
      // An empty container skips this line break, so it stays "[]" even when indenting.
      if (!v.empty()) newline(depth);
      out->push_back(']');
      break;
    }
    case Json::value_t::object: {
      out->push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        newline(depth + 1);
        WriteString(it.key(), out);
        out->push_back(':');
        if (!indent.empty()) out->push_back(' ');
        VT_TRY(Write(it.value(), indent, depth + 1, out));
      }
      if (!v.empty()) newline(depth);
      out->push_back('}');
      break;
    }
  }
  return Ok();
}

}  // namespace

Result<std::string> WriteJSON(const Json& value) {
  std::string out;
  VT_TRY(Write(value, "", 0, &out));
  return out;
}

Result<std::string> WriteJSONIndent(const Json& value, std::string_view indent) {
  std::string out;
  VT_TRY(Write(value, indent, 0, &out));
  return out;
}

// Expects a finite value; Write refuses NaN and infinities before calling. Zero is handled first
// because it would otherwise fall below 1e-6 and take the exponent form.
std::string FormatJSONNumber(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  const double a = std::fabs(v);
  char buf[64];
  std::to_chars_result r;
  if (a < 1e-6 || a >= 1e21) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // to_chars writes "1e-07"/"1e+21"; a negative exponent loses one leading zero ("1e-7").
    const size_t n = s.size();
    // In "1e-07" n is 5, so the tests look at "e", "-" and "0" at positions 1 to 3, and erasing
    // position 3 leaves "1e-7". "1e-10" has a "1" there and is kept.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The result points into `obj`, so it is valid only while that object lives and is not changed.
// The scan for a case-blind match runs only after the exact lookup fails, and takes time linear in
// the member count.
const Json* FindMember(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(name));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != name.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < k.size() && eq; ++i) {
      // std::tolower is undefined for negative values other than EOF, hence the casts to unsigned
      // char.
      eq = std::tolower(static_cast<unsigned char>(k[i])) ==
           std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (eq) return &it.value();
  }
  return nullptr;
}

Json TimeJSON(Time t) { return FormatRFC3339Nano(t); }

std::string Base64Encode(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over. The single byte "M" (0x4D) gives indexes 19 and 16, so "TQ"
  // and then two "=" signs.
  if (i < in.size()) {
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict decoding: the length must be a multiple of four, and blanks or line breaks are refused
// like other foreign characters. Empty input gives an empty result.
Result<std::string> Base64Decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return InvalidArgument("illegal base64 data");
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      // Padding counts only in the last two places of the final group. Elsewhere "=" reaches val()
      // and is refused, and a character after padding, as in "TQ=A", fails on the pad check.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0) return InvalidArgument("illegal base64 data");
        v[k] = val(c);
        if (v[k] < 0) return InvalidArgument("illegal base64 data");
      }
    }
    // "TQ==" gives 19, 16, 0, 0, so n is 0x4D0000; with pad at 2 only the top byte, "M", is
    // written.
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace vt::base
