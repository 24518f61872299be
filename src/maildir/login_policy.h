// The login policy of a mail protocol server (SMTP submission, IMAP): the one login check, with
// its rules (lockout, failed logins per connection, audit), and the look-ups its sessions make of
// a logged-in mailbox. It stores nothing: the mail stack's account directory (mail/) implements
// it once for each protocol; tests use a fake. Implementations are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vt::maildir {

class LoginPolicy {
 public:
  virtual ~LoginPolicy() = default;
  // Checks one login from `client_ip` on a connection whose failed logins so far are
  // `conn_failures` (a failure adds one). The lower-cased address, whose halves are valid
  // mailbox directory names, or the error whose text the client may be told;
  // kResourceExhausted: the connection has used up its failed logins and is to be closed.
  virtual base::Result<std::string> Authenticate(std::string_view user, std::string_view password,
                                                 std::string_view client_ip,
                                                 int& conn_failures) = 0;
  virtual bool Has(std::string_view address) const = 0;
  // The mailbox's quota in MB; 0 or less: no limit.
  virtual int64_t QuotaOf(std::string_view address) const = 0;
  // The tenant the mailbox belongs to (its domain's owner), whose mailboxes share one part of
  // what the node holds for all; empty for an unknown mailbox.
  virtual std::string OwnerOf(std::string_view address) const = 0;
};

}  // namespace vt::maildir
