/*
 * Takes stored mail text apart for display and puts outgoing mail together, working only on its
 * arguments. Snippet builds on StripHeaders, and the blank line that ComposeMessage writes is the
 * one StripHeaders later splits at. The checks on header values, addresses and ids stand apart,
 * and ComposeMessage calls none of them.
 */
#include "mailadmin/message.h"

#include "base/strings.h"
#include "smtp/message_headers.h"
#include "text/validation.h"

namespace vt::mailadmin {
std::map<std::string, std::string> ParseHeaders(std::string_view message) {
  std::map<std::string, std::string> out;
  for (smtp::HeaderField& field : smtp::ReadableHeaderFields(message)) {
    // try_emplace ignores a name already present, which is what keeps the first field. Names
    // compare by exact case, so "subject" and "Subject" are separate entries.
    out.try_emplace(std::move(field.name), std::string(base::TrimSpace(field.value)));
  }
  return out;
}

std::string_view StripHeaders(std::string_view message) {
  // Tried first, so a bare LF pair later in a CR LF body does not become the split point. The
  // result is a view into `message` and must not outlive its text.
  if (size_t i = message.find("\r\n\r\n"); i != std::string_view::npos) {
    return message.substr(i + 4);
  }
  if (size_t i = message.find("\n\n"); i != std::string_view::npos) return message.substr(i + 2);
  return message;
}

std::string Snippet(std::string_view message) {
  std::string_view body = base::TrimSpace(StripHeaders(message));
  if (body.size() <= kSnippetBytes) return std::string(body);
  // Built in the one string it returns: GCC 12 at -O2 takes the move out of a concatenated
  // temporary for a small-string copy out of bounds.
  std::string out;
  out.reserve(kSnippetBytes + 3);
  // A 300-byte body gives 240 bytes plus the three dots, 243 in all, which is the size reserved
  // above.
  out.append(body.substr(0, kSnippetBytes)).append("...");
  return out;
}

std::string SanitizeHeader(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Dropping line breaks keeps a value from starting a header line of its own: "Hi\r\nBcc: x"
    // becomes "HiBcc: x".
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return std::string(base::TrimSpace(out));
}

bool IsValidEmailAddress(std::string_view address) {
  const size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  if (address.find('@', at + 1) != std::string_view::npos) return false;
  return address.substr(at + 1).find('.') != std::string_view::npos;
}

base::Status ValidateMessageID(std::string_view id) {
  std::string checked(id);
  for (char& c : checked) {
    // Only the copy is altered, and character for character, so the length being checked stays the
    // same: "x:2,S" is tested as "x_2_S". A "/" is left for the name rules to refuse.
    if (c == ':' || c == ',') c = '_';
  }
  return text::ValidateName(checked, "Message ID");
}

// The header values are written as given, so the caller must have removed line breaks from them
// beforehand.
std::string ComposeMessage(const OutgoingMessage& m) {
  std::string out;
  out += "From: " + m.from + "\r\n";
  out += "To: " + m.to + "\r\n";
  out += "Subject: " + m.subject + "\r\n";
  out += "Date: " + base::FormatMailDate(m.date) + "\r\n";
  out += "Message-ID: <" + m.message_id + ">\r\n";
  out += std::string("Content-Type: text/") + (m.html ? "html" : "plain") + "; charset=UTF-8\r\n";
  out += "\r\n";
  out += m.body;
  out += "\r\n";
  return out;
}

}  // namespace vt::mailadmin
