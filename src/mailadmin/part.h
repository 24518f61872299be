// The mail administration part of the node: the domain endpoints, always, and with the mail
// stack the mailbox, group and webmail endpoints, which keep the stack's account tables, local
// domains and Maildir tree in step with the store. The store, clock, audit sink and mail stack
// outlive the part.
#pragma once

#include <memory>
#include <vector>

#include "base/clock.h"
#include "mail/part.h"
#include "module/audit.h"
#include "module/part.h"
#include "store/email.h"
#include "store/store.h"

namespace vt::mailadmin {

// `mail` is null when the node runs without the mail stack.
class Part : public module::Part {
 public:
  // Takes mailboxes that the store lost with their user out of the SMTP and IMAP tables.
  virtual void ForgetAccounts(const std::vector<store::EmailAccount>& accounts) = 0;
};

std::unique_ptr<Part> NewPart(store::Store& store, const base::Clock& clock,
                              module::AuditSink& audit, mail::MailPart* mail);

}  // namespace vt::mailadmin
