/*
 * Builds the multipart/report message that tells a sender about a failed delivery and puts it into
 * that sender's Maildir. MaildirBouncer logs and drops the report when the sender is not a local
 * mailbox; otherwise BuildDSN composes it with the current time. BuildDSN needs its parts finished
 * before it can pick the boundary that joins them.
 */
#include "outbound/bounce.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "outbound/queue.h"
#include "smtp/message_headers.h"

namespace vt::outbound {
namespace {

// One line of text: line ends of an error become blanks.
std::string OneLine(std::string_view s) {
  // Without this, a line end in the peer's error could close the Diagnostic-Code field and start a
  // field of its own. Each character is replaced singly, so "\r\n" becomes two blanks.
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

std::string BuildDSN(const Queued& row, std::string_view error, base::Time now,
                     std::string_view reporting_host) {
  const std::string reason = OneLine(error);
  // The parts first: the boundary is then chosen so that none of them holds it, since the
  // copied header lines and the peer's error text are written by others.
  std::string text = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  text += "Your message could not be delivered to " + row.env_to + ".\r\n";
  // The row still carries the count from before the last attempt: 6 stored attempts are reported
  // as 7.
  text +=
      fmt::format("It was tried {} times; the last attempt failed with:\r\n\r\n", row.attempts + 1);
  text += "    " + reason + "\r\n\r\n";
  std::string status = "Content-Type: message/delivery-status\r\n\r\n";
  status += "Reporting-MTA: dns; " + std::string(reporting_host) + "\r\n";
  status += "Arrival-Date: " + base::FormatMailDate(row.created_at) + "\r\n\r\n";
  // The blank line written just before ends the fields about the message; the fields about the
  // recipient follow as a separate group.
  status += "Final-Recipient: rfc822; " + row.env_to + "\r\n";
  status += "Action: failed\r\n";
  status += "Status: 5.0.0\r\n";
  status += "Diagnostic-Code: smtp; " + reason + "\r\n";
  status += "Last-Attempt-Date: " + base::FormatMailDate(now) + "\r\n\r\n";
  std::string headers = "Content-Type: text/rfc822-headers\r\n\r\n";
  for (std::string_view line : smtp::HeaderLines(row.raw_message)) {
    headers.append(line);
    headers += "\r\n";
  }
  // If the parts contain "=_report_q1" for a row "q1", the loop tries "=_report_q1.1", then
  // "=_report_q1.2". It ends because finite text cannot hold every number.
  std::string boundary = "=_report_" + row.id;
  for (int n = 1;
       text.find(boundary) != std::string::npos || status.find(boundary) != std::string::npos ||
       headers.find(boundary) != std::string::npos;
       ++n) {
    boundary = fmt::format("=_report_{}.{}", row.id, n);
  }
  std::string m;
  m += "From: Mail Delivery System <MAILER-DAEMON@" + std::string(reporting_host) + ">\r\n";
  m += "To: <" + row.env_from + ">\r\n";
  m += "Subject: Undelivered Mail Returned to Sender\r\n";
  m += "Date: " + base::FormatMailDate(now) + "\r\n";
  m += "Message-ID: <" + NewQueueID() + "@" + std::string(reporting_host) + ">\r\n";
  // This field tells automatic responders not to answer the report.
  m += "Auto-Submitted: auto-replied\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/report; report-type=delivery-status; boundary=\"" + boundary +
       "\"\r\n\r\n";
  m += "--" + boundary + "\r\n" + text;
  m += "--" + boundary + "\r\n" + status;
  m += "--" + boundary + "\r\n" + headers;
  m += "\r\n--" + boundary + "--\r\n";
  return m;
}

void MaildirBouncer::Bounce(const Queued& row, std::string_view error) {
  // An empty sender has no "@" and ends here too, so it gets no report.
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
    // A failed report is logged and not tried again; the caller learns nothing of it.
    base::Logf("[outbound] delivery report to {} failed: {}", row.env_from,
               delivered.error().message());
  }
}

}  // namespace vt::outbound
