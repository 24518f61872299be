#include "outbound/bounce.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "outbound/queue.h"

namespace vt::outbound {
namespace {

// One line of text: line ends of an error become blanks.
std::string OneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

std::string BuildDSN(const Queued& row, std::string_view error, base::Time now,
                     std::string_view reporting_host) {
  const std::string boundary = "=_report_" + row.id;
  const std::string reason = OneLine(error);
  std::string m;
  m += "From: Mail Delivery System <MAILER-DAEMON@" + std::string(reporting_host) + ">\r\n";
  m += "To: <" + row.env_from + ">\r\n";
  m += "Subject: Undelivered Mail Returned to Sender\r\n";
  m += "Date: " + base::FormatMailDate(now) + "\r\n";
  m += "Message-ID: <" + NewQueueID() + "@" + std::string(reporting_host) + ">\r\n";
  m += "Auto-Submitted: auto-replied\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/report; report-type=delivery-status; boundary=\"" + boundary +
       "\"\r\n\r\n";
  m += "--" + boundary + "\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  m += "Your message could not be delivered to " + row.env_to + ".\r\n";
  m += fmt::format("It was tried {} times; the last attempt failed with:\r\n\r\n", row.attempts + 1);
  m += "    " + reason + "\r\n\r\n";
  m += "--" + boundary + "\r\n";
  m += "Content-Type: message/delivery-status\r\n\r\n";
  m += "Reporting-MTA: dns; " + std::string(reporting_host) + "\r\n";
  m += "Arrival-Date: " + base::FormatMailDate(row.created_at) + "\r\n\r\n";
  m += "Final-Recipient: rfc822; " + row.env_to + "\r\n";
  m += "Action: failed\r\n";
  m += "Status: 5.0.0\r\n";
  m += "Diagnostic-Code: smtp; " + reason + "\r\n";
  m += "Last-Attempt-Date: " + base::FormatMailDate(now) + "\r\n\r\n";
  m += "--" + boundary + "\r\n";
  m += "Content-Type: text/rfc822-headers\r\n\r\n";
  for (std::string_view line : HeaderLines(row.raw_message)) {
    m.append(line);
    m += "\r\n";
  }
  m += "\r\n--" + boundary + "--\r\n";
  return m;
}

void MaildirBouncer::Bounce(const Queued& row, std::string_view error) {
  const size_t at = row.env_from.find('@');
  if (at == std::string::npos || !is_local_(row.env_from)) {
    base::Logf("[outbound] no local mailbox for {}: delivery report dropped", row.env_from);
    return;
  }
  const std::string report = BuildDSN(row, error, clock_.Now(), reporting_host_);
  // A report must reach the sender even when its mailbox is at its quota.
  auto delivered =
      maildir_.Deliver(row.env_from.substr(at + 1), row.env_from.substr(0, at), report, 0);
  if (!delivered) {
    base::Logf("[outbound] delivery report to {} failed: {}", row.env_from,
               delivered.error().message());
  }
}

}  // namespace vt::outbound
