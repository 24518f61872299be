// Reading the header of a raw message (RFC 5322): its lines, its fields unfolded, and the
// mailboxes of an address field. The field and mailbox parsers are strict: text that readers
// could resolve in more than one way (bare CR, NUL, a line that is not a field, an unclosed quote
// or comment, two addresses where one belongs) is an error rather than a best guess, so that what
// the submission service checks is what every mail reader shows; the webmail reads headers with
// the same reader. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vt::smtp {

// The header lines of a raw message (up to its first empty line), without their line ends.
std::vector<std::string_view> HeaderLines(std::string_view raw);

// One field of the header section: its name as written (without the white space before the
// colon) and its value with the folding line breaks taken out.
struct HeaderField {
  std::string name;
  std::string value;
};

// The fields of the header section, up to the first empty line (lines end in CR LF or LF). A
// field name is one or more printable ASCII characters but the colon, optionally followed by
// blanks before the colon. InvalidArgument for a CR that does not end a line, a NUL, a
// continuation line that follows no field, and a line that is neither a field nor a
// continuation (among them a name holding or starting with any other character).
base::Result<std::vector<HeaderField>> ParseHeaderFields(std::string_view raw);
// The fields ParseHeaderFields reads before the first line it refuses: all of them for a
// sound header. For showing a stored message that may not be sound.
std::vector<HeaderField> ReadableHeaderFields(std::string_view raw);

// The text with each RFC 2047 encoded word ("=?charset?B?...?=" or "=?charset?Q?...?=")
// replaced by its decoded bytes (no charset conversion), decoded as leniently as common readers
// do; a word of another encoding stays as written.
std::string DecodeEncodedWords(std::string_view text);

// One mailbox of an address field.
struct Mailbox {
  std::string display_name;  // as written, comments and outer white space left out; may be empty
  // local "@" domain: the local part without quotes when it needs none, the domain as written.
  std::string address;
};

// The mailboxes of an unfolded mailbox-list value ("From", "Resent-From"; a "Sender" value is a
// list of one): display names of atoms, quoted strings and dots, angle addresses, bare
// addresses, comments and white space. InvalidArgument for anything else, among them groups,
// source routes, empty list members, domain literals, white space or comments inside an address,
// unterminated quoted strings and comments, and control characters.
base::Result<std::vector<Mailbox>> ParseMailboxList(std::string_view value);

}  // namespace vt::smtp
