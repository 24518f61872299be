#include "smtp/message_headers.h"

#include <cstdint>
#include <optional>

namespace vt::smtp {
namespace {

bool IsWSP(char c) { return c == ' ' || c == '\t'; }

// atext, with the bytes of UTF-8 sequences (internationalised headers) counted as letters.
bool IsAtext(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Characters of a field name: printable ASCII but the colon.
bool IsFtext(char c) { return c >= 33 && c <= 126 && c != ':'; }

// Text allowed inside quoted strings and comments besides their specials: printable characters
// and UTF-8 bytes; controls but the tab are not.
bool IsQuotable(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (u >= 32 && u != 127) || c == '\t';
}

bool IsDotAtomText(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (s[i - 1] == '.') return false;
    } else if (!IsAtext(s[i])) {
      return false;
    }
  }
  return true;
}

// A cursor over one unfolded field value.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
  size_t pos() const { return i_; }
  void Seek(size_t pos) { i_ = pos; }
  void Advance() { ++i_; }

  // Skips white space and comments; false for an unterminated comment or a bad character in
  // one. `skipped` tells whether anything was skipped.
  bool SkipCFWS(bool* skipped = nullptr) {
    const size_t start = i_;
    while (!AtEnd()) {
      if (IsWSP(Peek())) {
        ++i_;
      } else if (Peek() == '(') {
        if (!SkipComment()) return false;
      } else {
        break;
      }
    }
    if (skipped != nullptr) *skipped = i_ != start;
    return true;
  }

  // 1*atext; empty when none.
  std::string_view Atom() {
    const size_t start = i_;
    while (!AtEnd() && IsAtext(Peek())) ++i_;
    return s_.substr(start, i_ - start);
  }

  // dot-atom-text; nullopt (cursor unmoved) when none.
  std::optional<std::string_view> DotAtomText() {
    const size_t start = i_;
    while (!AtEnd() && (IsAtext(Peek()) || Peek() == '.')) ++i_;
    std::string_view text = s_.substr(start, i_ - start);
    if (!IsDotAtomText(text)) {
      i_ = start;
      return std::nullopt;
    }
    return text;
  }

  // A quoted string at the cursor, its content with the quoted pairs resolved; nullopt for
  // one that is unterminated or holds a control character.
  std::optional<std::string> QuotedString() {
    if (Peek() != '"') return std::nullopt;
    std::string out;
    for (++i_; !AtEnd(); ++i_) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        if (++i_ >= s_.size()) return std::nullopt;
      }
      if (!IsQuotable(s_[i_])) return std::nullopt;
      out += s_[i_];
    }
    return std::nullopt;
  }

 private:
  bool SkipComment() {
    int depth = 0;
    for (; !AtEnd(); ++i_) {
      const char c = s_[i_];
      if (c == '\\') {
        if (++i_ >= s_.size() || !IsQuotable(s_[i_])) return false;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) {
          ++i_;
          return true;
        }
      } else if (!IsQuotable(c)) {
        return false;
      }
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// addr-spec without white space or comments inside: (dot-atom-text / quoted-string) "@"
// dot-atom-text. The canonical address, or nullopt with the cursor unmoved.
std::optional<std::string> AddrSpec(Lexer& lex) {
  const size_t start = lex.pos();
  std::string local;
  if (lex.Peek() == '"') {
    auto quoted = lex.QuotedString();
    if (!quoted) {
      lex.Seek(start);
      return std::nullopt;
    }
    local = IsDotAtomText(*quoted) ? *quoted : [&] {
      std::string q = "\"";
      for (char c : *quoted) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
      }
      return q + "\"";
    }();
  } else if (auto text = lex.DotAtomText()) {
    local = std::string(*text);
  } else {
    return std::nullopt;
  }
  if (lex.Peek() != '@') {
    lex.Seek(start);
    return std::nullopt;
  }
  lex.Advance();
  auto domain = lex.DotAtomText();
  if (!domain) {
    lex.Seek(start);
    return std::nullopt;
  }
  return local + "@" + std::string(*domain);
}

base::Error Malformed(std::string_view what) {
  return base::InvalidArgument("malformed address list: " + std::string(what));
}

// One mailbox at the cursor (white space before it already skipped), with the white space and
// comments after it.
base::Result<Mailbox> ParseMailbox(Lexer& lex) {
  // A bare address: what follows it must end the member.
  const size_t start = lex.pos();
  if (auto addr = AddrSpec(lex)) {
    if (!lex.SkipCFWS()) return Malformed("unterminated comment");
    if (lex.AtEnd() || lex.Peek() == ',') return Mailbox{"", std::move(*addr)};
    lex.Seek(start);
  }
  // Otherwise an optional display name of words and dots, then "<" addr-spec ">".
  Mailbox box;
  bool words = false;
  for (;;) {
    bool spaced = false;
    if (!lex.SkipCFWS(&spaced)) return Malformed("unterminated comment");
    std::string word;
    if (lex.Peek() == '"') {
      auto quoted = lex.QuotedString();
      if (!quoted) return Malformed("unterminated quoted string");
      word = std::move(*quoted);
      words = true;
    } else if (std::string_view atom = lex.Atom(); !atom.empty()) {
      word = std::string(atom);
      words = true;
    } else if (lex.Peek() == '.' && words) {
      lex.Advance();
      word = ".";
    } else {
      break;
    }
    if (spaced && !box.display_name.empty()) box.display_name += ' ';
    box.display_name += word;
  }
  if (lex.Peek() != '<') {
    return Malformed(lex.AtEnd() ? "missing address" : "unexpected character");
  }
  lex.Advance();
  if (!lex.SkipCFWS()) return Malformed("unterminated comment");
  auto addr = AddrSpec(lex);
  if (!addr) return Malformed("bad address in angle brackets");
  if (!lex.SkipCFWS()) return Malformed("unterminated comment");
  if (lex.Peek() != '>') return Malformed("unclosed angle bracket");
  lex.Advance();
  if (!lex.SkipCFWS()) return Malformed("unterminated comment");
  if (!lex.AtEnd() && lex.Peek() != ',') return Malformed("text after the address");
  box.address = std::move(*addr);
  return box;
}

}  // namespace

std::vector<std::string_view> HeaderLines(std::string_view raw) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\n', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    out.push_back(line);
    pos = end + 1;
  }
  return out;
}

namespace {

// Reads the fields into `out` until the end of the header or the first line it refuses.
base::Status ReadFields(std::string_view raw, std::vector<HeaderField>& out) {
  bool in_field = false;  // the last line was a field or continued one
  for (std::string_view line : HeaderLines(raw)) {
    if (line.find('\r') != std::string_view::npos) {
      return base::InvalidArgument("bare CR in the message header");
    }
    if (line.find('\0') != std::string_view::npos) {
      return base::InvalidArgument("NUL in the message header");
    }
    if (IsWSP(line.front())) {
      // Readers disagree on what an orphan continuation belongs to.
      if (!in_field) return base::InvalidArgument("header continuation line without a field");
      out.back().value += line;
      continue;
    }
    // A line that is not a field is refused rather than passed over: readers differ in what
    // they make of it (one trims a vertical tab from "From\v:", another skips the line).
    const size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
    while (!name.empty() && IsWSP(name.back())) name.remove_suffix(1);
    bool valid = !name.empty();
    for (char c : name) valid = valid && IsFtext(c);
    if (!valid) return base::InvalidArgument("header line is not a field");
    out.push_back({std::string(name), std::string(line.substr(colon + 1))});
    in_field = true;
  }
  return base::Ok();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded text of one encoded word's payload, or nullopt for an unknown encoding. As
// lenient as common readers: base64 passes over characters outside its alphabet, and a "=" in
// Q that starts no hex pair stays as written.
std::optional<std::string> DecodeWord(char encoding, std::string_view text) {
  if (encoding == 'B' || encoding == 'b') {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
      if (c == '=') break;
      const size_t v = kAlphabet.find(c);
      if (v == std::string_view::npos) continue;
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += static_cast<char>((acc >> bits) & 0xFF);
      }
    }
    return out;
  }
  if (encoding == 'Q' || encoding == 'q') {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '_') {
        out += ' ';
      } else if (text[i] == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                 HexValue(text[i + 2]) >= 0) {
        out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<HeaderField>> ParseHeaderFields(std::string_view raw) {
  std::vector<HeaderField> out;
  VT_TRY(ReadFields(raw, out));
  return out;
}

std::vector<HeaderField> ReadableHeaderFields(std::string_view raw) {
  std::vector<HeaderField> out;
  (void)ReadFields(raw, out);  // the fields before a refused line are what can be shown
  return out;
}

std::string DecodeEncodedWords(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = text.find("=?", i);
    if (start == std::string_view::npos) break;
    out.append(text.substr(i, start - i));
    // =?charset?X?payload?=
    const size_t q1 = text.find('?', start + 2);
    const size_t q2 = q1 == std::string_view::npos ? q1 : text.find('?', q1 + 1);
    const size_t end = q2 == std::string_view::npos ? q2 : text.find("?=", q2 + 1);
    if (end == std::string_view::npos || q2 != q1 + 2) {
      out.append(text.substr(start, 2));
      i = start + 2;
      continue;
    }
    auto decoded = DecodeWord(text[q1 + 1], text.substr(q2 + 1, end - q2 - 1));
    out.append(decoded ? *decoded : std::string(text.substr(start, end + 2 - start)));
    i = end + 2;
  }
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

base::Result<std::vector<Mailbox>> ParseMailboxList(std::string_view value) {
  Lexer lex(value);
  std::vector<Mailbox> out;
  for (;;) {
    if (!lex.SkipCFWS()) return Malformed("unterminated comment");
    if (lex.AtEnd() || lex.Peek() == ',') return Malformed("empty list member");
    VT_ASSIGN_OR_RETURN(Mailbox box, ParseMailbox(lex));
    out.push_back(std::move(box));
    if (lex.AtEnd()) return out;
    lex.Advance();  // the ","
  }
}

}  // namespace vt::smtp
