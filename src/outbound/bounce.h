// Delivery status notifications: when a queued message fails for good, its sender (always an
// authenticated local mailbox) gets a report in its inbox naming the recipient and the last
// error, with the original message's header attached (RFC 3464 multipart/report).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "maildir/maildir.h"
#include "outbound/deliverer.h"

namespace vt::outbound {

// The report message for `row`, from the mailer daemon of `reporting_host`.
std::string BuildDSN(const Queued& row, std::string_view error, base::Time now,
                     std::string_view reporting_host);

// Delivers reports into the senders' Maildirs. `is_local_mailbox` tells whether an address is a
// mailbox of this node; reports for other senders are only logged. Thread-safe.
class MaildirBouncer final : public Bouncer {
 public:
  MaildirBouncer(const maildir::Maildir& maildir, const base::Clock& clock,
                 std::string reporting_host,
                 std::function<bool(std::string_view address)> is_local_mailbox)
      : maildir_(maildir),
        clock_(clock),
        reporting_host_(std::move(reporting_host)),
        is_local_(std::move(is_local_mailbox)) {}

  void Bounce(const Queued& row, std::string_view error) override;

 private:
  const maildir::Maildir& maildir_;
  const base::Clock& clock_;
  const std::string reporting_host_;
  std::function<bool(std::string_view)> is_local_;
};

}  // namespace vt::outbound
