/*
 * Turns the text of an IMAP command line into values a session can act on. SplitCommandLine cuts
 * off the tag and the command; the other functions work on argument text. ParseAppendArgs builds
 * on ParseIMAPArgs, Unquote and CanonicalMailbox, and ParseSequence reads its numbers through
 * ParseSeqNum. Malformed input is either reported in the return value (nullopt, an error, 0) or
 * read leniently. No state is kept between calls.
 */
#include "imap/parse.h"

#include <algorithm>
#include <charconv>

#include "base/json.h"
#include "base/strings.h"

namespace vt::imap {
namespace {

std::string_view Trim(std::string_view s) { return base::TrimSpace(s); }

// std::from_chars reads a minus sign but no plus, so one leading plus is dropped first: "+4" gives
// 4. The number must fill the whole string: "4x" stops at the x and fails, as does a value beyond
// int64_t. *out may have been written even when the result is false, so the result must be checked
// first.
bool ParseDecimal(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::optional<CommandLine> SplitCommandLine(std::string_view line) {
  const size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  CommandLine out;
  out.tag = std::string(line.substr(0, first));
  std::string_view rest = line.substr(first + 1);
  // The search restarts right after the first blank, so two blanks in a row give an empty command:
  // "a1  NOOP" becomes tag "a1", command "" and args "NOOP".
  const size_t second = rest.find(' ');
  if (second == std::string_view::npos) {
    out.command = base::AsciiUpper(rest);
  } else {
    out.command = base::AsciiUpper(rest.substr(0, second));
    out.args = std::string(rest.substr(second + 1));
  }
  return out;
}

std::vector<std::string> ParseIMAPArgs(std::string_view text) {
  std::vector<std::string> out;
  std::string token;
  bool quoted = false;
  for (const char c : text) {
    if (c == '"') {
      // A quote flips the state wherever it stands, even inside a word. After an unclosed quote
      // the rest of the text, blanks included, ends up in one token.
      quoted = !quoted;
      token += c;
    } else if (c == ' ' && !quoted) {
      if (!token.empty()) out.push_back(std::move(token));
      // A moved-from string holds an unspecified value; clearing it makes the next token start
      // empty.
      token.clear();
    } else {
      token += c;
    }
  }
  if (!token.empty()) out.push_back(std::move(token));
  return out;
}

std::string Unquote(std::string_view token) {
  while (!token.empty() && token.front() == '"') token.remove_prefix(1);
  while (!token.empty() && token.back() == '"') token.remove_suffix(1);
  return std::string(token);
}

std::string ParseQuoted(std::string_view text) {
  text = Trim(text);
  // The size check keeps a lone quote from serving as both the opening and the closing one.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return std::string(text.substr(1, text.size() - 2));
  }
  // The announced number is not compared with what follows: "{5}\r\nDrafts" gives "Drafts" and
  // "{5}" alone an empty name. Without a closing brace the text is returned as it stands.
  if (!text.empty() && text.front() == '{') {
    const size_t close = text.find('}');
    if (close != std::string_view::npos) {
      std::string_view rest = text.substr(close + 1);
      if (base::StartsWith(rest, "\r\n")) rest.remove_prefix(2);
      return std::string(Trim(rest));
    }
  }
  return std::string(text);
}

std::string CanonicalMailbox(std::string mailbox) {
  if (base::EqualFoldAscii(mailbox, "INBOX")) return "INBOX";
  return mailbox;
}

base::Result<AppendArgs> ParseAppendArgs(std::string_view text) {
  text = Trim(text);
  // Searching from the end finds the literal's braces even when the mailbox name holds some too.
  const size_t open = text.rfind('{');
  const size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open > close) {
    return base::InvalidArgument("missing literal length");
  }
  AppendArgs out;
  std::string_view digits = Trim(text.substr(open + 1, close - open - 1));
  // from_chars would accept "-1", so anything but digits is refused beforehand. That leaves
  // overflow as the failure the check after the conversion catches.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return base::InvalidArgument("invalid literal length");
  }
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.size);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return base::InvalidArgument("invalid literal length");
  }
  const std::string_view head = Trim(text.substr(0, open));
  // head is trimmed, so the first token starts at offset 0 and its size is the offset just past
  // the mailbox. The search for the flag list relies on this to skip a "(" inside the name.
  const std::vector<std::string> tokens = ParseIMAPArgs(head);
  if (tokens.empty()) return base::InvalidArgument("missing mailbox");
  out.mailbox = CanonicalMailbox(Unquote(tokens[0]));
  // A mailbox given as "" is a token, but nothing is left of it once unquoted.
  if (out.mailbox.empty()) return base::InvalidArgument("missing mailbox");
  // The flag list: the parenthesised words after the mailbox (a folder name holds no "(").
  if (const size_t lp = head.find('(', tokens[0].size()); lp != std::string_view::npos) {
    const size_t rp = head.find(')', lp);
    if (rp == std::string_view::npos) return base::InvalidArgument("unclosed flag list");
    for (std::string_view rest = head.substr(lp + 1, rp - lp - 1); !rest.empty();) {
      // With no blank left, npos makes substr take the whole remainder as the last word. Repeated
      // blanks give empty words, which are dropped below.
      const size_t blank = rest.find(' ');
      std::string_view word = rest.substr(0, blank);
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
      if (!word.empty() && word.front() == '\\') word.remove_prefix(1);
      if (!word.empty()) out.flags.emplace_back(word);
    }
  }
  return out;
}

std::optional<std::string> UnservedFetchItem(std::string_view items) {
  static constexpr std::string_view kServed[] = {
      "RFC822", "RFC822.SIZE",  "RFC822.HEADER", "RFC822.TEXT",       "FLAGS",
      "UID",    "BODY[HEADER]", "BODY[TEXT]",    "BODY.PEEK[HEADER]", "BODY.PEEK[TEXT]"};
  std::string text = base::AsciiUpper(Trim(items));
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    text = std::string(Trim(std::string_view(text).substr(1, text.size() - 2)));
  }
  if (text.empty()) return std::string("()");
  // Items are separated by blanks outside brackets ("BODY[HEADER.FIELDS (FROM TO)]" is one).
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    // A blank is imagined past the end so that the last item is cut by the same code as the
    // others.
    const char c = i < text.size() ? text[i] : ' ';
    if (c == '[' || c == '(') ++depth;
    if ((c == ']' || c == ')') && depth > 0) --depth;
    // In "FLAGS BODY[HEADER.FIELDS (FROM TO)]" the depth is 2 at the blank before TO, so the scan
    // goes on and the whole BODY item is returned as unserved.
    if (c != ' ' || depth > 0) continue;
    const std::string_view item = std::string_view(text).substr(start, i - start);
    start = i + 1;
    if (item.empty()) continue;
    if (std::find(std::begin(kServed), std::end(kServed), item) == std::end(kServed)) {
      return std::string(item);
    }
  }
  // An unclosed bracket keeps the depth above 0 to the end, so the item holding it was never cut
  // or checked; the whole text is reported instead.
  if (depth > 0) return text;
  return std::nullopt;
}

int64_t ParseSeqNum(std::string_view text, int64_t count) {
  if (text == "*") return count;
  int64_t v = 0;
  if (!ParseDecimal(text, &v)) return 0;
  return v;
}

std::vector<SeqRange> ParseSequence(std::string_view set, int64_t count) {
  std::vector<SeqRange> parts;
  set = Trim(set);
  if (set == "*") {
    if (count > 0) parts.push_back({count, count});
    return parts;
  }
  for (std::string_view rest = set; !rest.empty();) {
    const size_t comma = rest.find(',');
    const std::string_view part = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t colon = part.find(':');
    if (colon == std::string_view::npos) {
      // Text that is no number reads as 0 and is dropped here, like any number outside the folder.
      if (const int64_t n = ParseSeqNum(part, count); n > 0 && n <= count) parts.push_back({n, n});
      continue;
    }
    // Bounds far outside any message count are held where their difference cannot overflow.
    constexpr int64_t kBound = int64_t{1} << 40;
    int64_t lo = std::clamp(ParseSeqNum(part.substr(0, colon), count), -kBound, kBound);
    int64_t hi = std::clamp(ParseSeqNum(part.substr(colon + 1), count), -kBound, kBound);
    if (lo > hi) std::swap(lo, hi);
    // The cap counts from the low bound as written, before it is raised to 1: "-20000:5" ends at
    // -10000 and yields nothing, while "1:*" with 20000 messages ends at 10001.
    if (hi - lo > kMaxRangeSpan) hi = std::min(count, lo + kMaxRangeSpan);
    // Only numbers from 1 to the count address a message; the others are not produced.
    lo = std::max<int64_t>(lo, 1);
    hi = std::min(hi, count);
    if (lo <= hi) parts.push_back({lo, hi});
  }
  // One range per part at most (a line holds a few thousand): sorting and merging them bounds
  // the work of any set by the folder's message count.
  std::sort(parts.begin(), parts.end(),
            [](const SeqRange& a, const SeqRange& b) { return a.lo < b.lo; });
  std::vector<SeqRange> out;
  for (const SeqRange& r : parts) {
    // Sorting by lo lets one pass compare each range with the last one only. The + 1 also joins
    // neighbours, so 1:2 and 3 become 1:3. Taking the larger hi matters when a range lies inside
    // the previous one.
    if (!out.empty() && r.lo <= out.back().hi + 1) {
      out.back().hi = std::max(out.back().hi, r.hi);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::string ExtractSearchArg(std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text.front() == '"') {
    // Without a closing quote the first word is taken, its opening quote included: "\"open" gives
    // "\"OPEN".
    const size_t close = text.find('"', 1);
    if (close != std::string_view::npos) return base::AsciiUpper(text.substr(1, close - 1));
  }
  const size_t end = text.find_first_of(" \t\r\n");
  return base::AsciiUpper(text.substr(0, end));
}

base::Result<std::string> Base64Decode(std::string_view text) {
  // Ten characters, for example, get two "=" to reach twelve. Characters outside the alphabet are
  // left for the decoder to refuse.
  std::string padded(Trim(text));
  while (padded.size() % 4 != 0) padded += '=';
  return base::Base64Decode(padded);
}

}  // namespace vt::imap
