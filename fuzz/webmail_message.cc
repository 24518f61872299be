// Webmail's reading of a stored message: the header map and snippet of the list view (read from
// the message's first bytes only) and the headers and body of the read view. The input is a
// stored message. Properties: header names hold no colon, and neither names nor
// values hold a line feed or surrounding blanks; a list view whose header block ends inside the
// prefix shows the same headers as the read view; the snippet is the trimmed start of the
// prefix's body, at most its size bound; the body is the end of the message. Then the input,
// cut at NUL bytes into sender, recipient, subject and body, is composed as webmail sends it and
// read back: the three header values are the sanitized texts, and the body is what was sent.
#include <string>

#include "base/strings.h"
#include "mailadmin/message.h"
#include "support.h"

namespace {

using namespace vt;

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void CheckHeaders(const std::map<std::string, std::string>& headers, std::string_view input) {
  for (const auto& [name, value] : headers) {
    if (name.find(':') != std::string::npos) fuzz::Fail("a colon in a header name", name);
    for (const std::string* s : {&name, &value}) {
      // A CR inside a line stays (it is shown as it was stored); a LF always ends the line.
      if (s->find('\n') != std::string::npos) fuzz::Fail("a line feed in a header", input);
      if (!s->empty() && (Blank(s->front()) || Blank(s->back()))) {
        fuzz::Fail("a header not trimmed", *s);
      }
    }
  }
}

// Where the header block's empty line ends (the line ends at LF, a CR before it is no matter);
// npos when the text has none.
size_t HeaderEnd(std::string_view m) {
  for (size_t pos = 0; pos <= m.size();) {
    size_t end = m.find('\n', pos);
    if (end == std::string_view::npos) return std::string_view::npos;
    const std::string_view line = m.substr(pos, end - pos);
    if (line.empty() || line == "\r") return end + 1;
    pos = end + 1;
  }
  return std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  const auto headers = mailadmin::ParseHeaders(input);
  CheckHeaders(headers, input);
  const std::string_view prefix = input.substr(0, mailadmin::kSummaryPrefixBytes);
  const auto listed = mailadmin::ParseHeaders(prefix);
  CheckHeaders(listed, input);
  const size_t end = HeaderEnd(input);
  if (end != std::string_view::npos && end <= prefix.size() && listed != headers) {
    fuzz::Fail("the list view reads other headers than the read view", input);
  }
  const std::string snippet = mailadmin::Snippet(prefix);
  const std::string_view body = base::TrimSpace(mailadmin::StripHeaders(prefix));
  if (snippet.size() > mailadmin::kSnippetBytes + 3) fuzz::Fail("a snippet over its size", snippet);
  if (snippet.size() <= mailadmin::kSnippetBytes
          ? snippet != body
          : !snippet.ends_with("...") ||
                !body.starts_with(snippet.substr(0, mailadmin::kSnippetBytes))) {
    fuzz::Fail("the snippet is not the start of the body", snippet);
  }
  if (!input.ends_with(mailadmin::StripHeaders(input)))
    fuzz::Fail("the body is not the end", input);

  const auto parts = fuzz::SplitParts(input, '\0');
  mailadmin::OutgoingMessage m;
  m.from = mailadmin::SanitizeHeader(parts[0]);
  m.to = parts.size() > 1 ? mailadmin::SanitizeHeader(parts[1]) : "bob@example.org";
  m.subject = parts.size() > 2 ? mailadmin::SanitizeHeader(parts[2]) : "";
  m.body = parts.size() > 3 ? std::string(parts[3]) : "";
  m.html = size % 2 == 1;
  m.date = base::Time::FromUnix(1700000000, 0);
  m.message_id = "id1@example.com";
  for (const std::string* s : {&m.from, &m.to, &m.subject}) {
    if (s->find_first_of("\r\n") != std::string::npos) fuzz::Fail("a sanitized line break", *s);
  }
  const std::string composed = mailadmin::ComposeMessage(m);
  const auto read = mailadmin::ParseHeaders(composed);
  auto value = [&](const char* name) {
    auto it = read.find(name);
    return it == read.end() ? std::string("(none)") : it->second;
  };
  if (value("From") != m.from || value("To") != m.to || value("Subject") != m.subject) {
    fuzz::Fail("a composed header reads back otherwise", composed);
  }
  if (mailadmin::StripHeaders(composed) != m.body + "\r\n") {
    fuzz::Fail("the composed body reads back otherwise", composed);
  }
  return 0;
}
