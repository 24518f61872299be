// Parsing of IMAP command lines and their arguments: the tag / command / arguments split, the
// token rules of LOGIN and APPEND, quoted mailbox names, APPEND's literal size, sequence sets,
// SEARCH arguments and SASL's base64. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vt::imap {

// The longest command line accepted, LF included; a longer one ends the session.
inline constexpr size_t kMaxLineBytes = 8192;
// The largest APPEND literal.
inline constexpr int64_t kMaxAppendBytes = 26214400;
// A range in a sequence set reaches at most this many numbers past its low end.
inline constexpr int64_t kMaxRangeSpan = 10000;

struct CommandLine {
  std::string tag;
  std::string command;  // upper-cased
  std::string args;     // the rest of the line, may hold blanks
};

// Splits a trimmed, non-empty line at single blanks into tag, command and arguments. A line of
// one part gives nullopt (the caller answers "BAD Invalid command" with the line as tag).
std::optional<CommandLine> SplitCommandLine(std::string_view line);

// LOGIN and APPEND tokens: blanks outside double quotes separate tokens (empty ones dropped);
// the quotes stay in the tokens; no escapes, no literals.
std::vector<std::string> ParseIMAPArgs(std::string_view text);
// A token with every leading and trailing double quote removed.
std::string Unquote(std::string_view token);
// A mailbox argument: the text inside surrounding double quotes, or what follows a "{n}"
// literal announcement, or the trimmed text.
std::string ParseQuoted(std::string_view text);
// "INBOX" in any letter case is the inbox.
std::string CanonicalMailbox(std::string mailbox);

struct AppendArgs {
  std::string mailbox;
  int64_t size = 0;
  // The flag list's names as given, each without its leading backslash ("Seen").
  std::vector<std::string> flags;
};
// "<mailbox> [(flags)] [date] {n}". Errors: "missing literal length", "invalid literal length",
// "missing mailbox".
base::Result<AppendArgs> ParseAppendArgs(std::string_view text);

// "*" is `count`; a decimal integer with an optional sign its value; anything else 0.
int64_t ParseSeqNum(std::string_view text, int64_t count);

// A run of message numbers, both ends included (lo <= hi).
struct SeqRange {
  int64_t lo = 0;
  int64_t hi = 0;
  bool operator==(const SeqRange&) const = default;
};
// The message numbers (1 to `count`) a sequence set names, merged into ascending, disjoint and
// non-adjacent ranges before any message is looked at: every number once, whatever the order,
// repetition or overlap of the set's parts, so the ranges hold at most `count` numbers. A range
// part runs from its smaller to its larger bound, but at most kMaxRangeSpan past the smaller
// one; numbers outside 1 to `count` are dropped.
std::vector<SeqRange> ParseSequence(std::string_view set, int64_t count);
// A SEARCH key's argument: the text between the first two double quotes, or the first word,
// upper-cased; empty when there is none.
std::string ExtractSearchArg(std::string_view text);

// The first FETCH item (upper-cased, as the client spelt it) that the session does not serve,
// or nullopt when it serves them all: the items are RFC822, RFC822.SIZE, RFC822.HEADER,
// RFC822.TEXT, FLAGS, UID, BODY[HEADER] and BODY[TEXT], alone or in one parenthesised list.
std::optional<std::string> UnservedFetchItem(std::string_view items);

// SASL's base64: white space trimmed, padding added to a multiple of four, standard alphabet.
base::Result<std::string> Base64Decode(std::string_view text);

}  // namespace vt::imap
