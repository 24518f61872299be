// The text handling of webmail: reading the header block and body of a stored message, the
// list snippet, and composing a message that webmail sends. Stateless and thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace vt::mailadmin {

inline constexpr size_t kSnippetBytes = 240;
inline constexpr size_t kSummaryPrefixBytes = 4096;

// The header fields as the submission check reads them (smtp::ReadableHeaderFields): up to
// the first empty line or the first line that is not a field, continuations unfolded, the
// first field of a name kept, names as spelt; values lose their surrounding white space.
std::map<std::string, std::string> ParseHeaders(std::string_view message);

// The text after the first blank line (CR LF CR LF, else LF LF); the whole text without one.
std::string_view StripHeaders(std::string_view message);

// The trimmed body of `message`, cut to kSnippetBytes bytes followed by "..." when longer.
std::string Snippet(std::string_view message);

// The text without any CR or LF, then trimmed: what may go into one header line.
std::string SanitizeHeader(std::string_view value);

// Exactly one "@", something before it and a "." somewhere after it.
bool IsValidEmailAddress(std::string_view address);

// A message file name as the webmail routes accept it: the name rules of stored records with
// ":" and "," allowed too, so that names carrying the flag suffix pass. The error names the rule.
base::Status ValidateMessageID(std::string_view id);

struct OutgoingMessage {
  std::string from, to, subject, body;
  bool html = false;
  base::Time date;
  std::string message_id;  // the value inside the angle brackets
};

// The message with From, To, Subject, Date, Message-ID and Content-Type lines (CR LF ends),
// an empty line, the body as given and a final CR LF.
std::string ComposeMessage(const OutgoingMessage& m);

}  // namespace vt::mailadmin
