// The delivery report built for a message that failed for good. The input is cut at NUL bytes
// into the peer's last error text, the failed message, the recipient and the queue id (the
// envelope's addresses hold no line breaks: they come from SMTP command lines). The report must
// be a multipart/report whose boundary delimits exactly its three parts and appears in none of
// them; the error must stand on one line as the diagnostic; the third part must hold the
// original's header lines, all of them and nothing else; and the report's own header must read
// as header fields.
#include <cctype>
#include <string>
#include <vector>

#include "base/strings.h"
#include "outbound/bounce.h"
#include "smtp/message_headers.h"
#include "support.h"

namespace {

using namespace vt;

std::string NoBreaks(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  const auto parts = fuzz::SplitParts(input, '\0');
  outbound::Queued row;
  const std::string_view error = parts[0];
  row.raw_message = parts.size() > 1 ? std::string(parts[1]) : "Subject: x\r\n\r\nbody\r\n";
  row.env_to = parts.size() > 2 ? NoBreaks(parts[2]) : "bob@example.org";
  row.id = "q1";
  if (parts.size() > 3) {
    for (const char c : parts[3]) {
      if (std::isalnum(static_cast<unsigned char>(c)))
        row.id += c;  // queue ids are the node's own letters and digits
    }
  }
  row.env_from = "alice@example.com";
  row.attempts = static_cast<int64_t>(size % 7);
  row.created_at = base::Time::FromUnix(1700000000, 0);
  const std::string report =
      outbound::BuildDSN(row, error, base::Time::FromUnix(1700003600, 0), "mail.example.com");

  const size_t head_end = report.find("\r\n\r\n");
  if (head_end == std::string::npos) fuzz::Fail("a report without a header", report);
  auto fields = smtp::ParseHeaderFields(report.substr(0, head_end + 2));
  if (!fields) fuzz::Fail("the report's header does not read", fields.error().message());
  std::string boundary;
  for (const auto& f : *fields) {
    if (f.name != "Content-Type") continue;
    const size_t at = f.value.find("boundary=\"");
    if (at == std::string::npos) fuzz::Fail("no boundary", f.value);
    boundary = f.value.substr(at + 10, f.value.size() - at - 11);
  }
  if (boundary.empty()) fuzz::Fail("no boundary", report);
  const std::string delimiter = "--" + boundary;
  std::vector<std::string_view> sections;
  std::string_view rest = std::string_view(report).substr(head_end + 4);
  for (size_t at; (at = rest.find(delimiter)) != std::string_view::npos;) {
    sections.push_back(rest.substr(0, at));
    rest.remove_prefix(at + delimiter.size());
  }
  // A preamble (empty), three parts, and the close "--" CR LF after the last delimiter.
  if (sections.size() != 4 || !sections[0].empty() || rest != "--\r\n") {
    fuzz::Fail("the boundary does not delimit three parts", report);
  }
  const std::string_view diagnostic = "\r\nDiagnostic-Code: smtp; ";
  const size_t diag = sections[2].find(diagnostic);
  if (diag == std::string_view::npos) fuzz::Fail("no diagnostic", report);
  std::string one_line(error);
  for (char& c : one_line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  if (sections[2].substr(diag + diagnostic.size(), one_line.size() + 2) != one_line + "\r\n") {
    fuzz::Fail("the diagnostic is not the error on one line", report);
  }
  std::string_view headers = sections[3];
  const std::string_view part_head = "\r\nContent-Type: text/rfc822-headers\r\n\r\n";
  if (!headers.starts_with(part_head)) fuzz::Fail("the header part", report);
  headers.remove_prefix(part_head.size());
  std::string want;
  for (std::string_view line : smtp::HeaderLines(row.raw_message)) {
    want.append(line);
    want += "\r\n";
  }
  want += "\r\n";
  if (headers != want) fuzz::Fail("the header part holds other lines than the original's", report);
  return 0;
}
