// The domain, mailbox, group and webmail endpoints. Domains are handled whether or not the mail
// stack runs; the others exist only with it. Every change is made in the store first and then
// mirrored into the mail stack (local domains, the account directory, the Maildir tree), so a
// failed store write leaves the servers and the disk as they were. Only active mailboxes are
// registered with the servers. Non-admin sessions see and change only what hangs
// off domains they own (and mailboxes without a domain that they made themselves). The store,
// clock, audit sink and mail stack outlive the handlers; every method runs on its request's
// thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "http/request.h"
#include "mail/part.h"
#include "module/audit.h"
#include "module/routes.h"
#include "store/domains.h"
#include "store/email.h"
#include "store/store.h"

namespace vt::mailadmin {

class Handlers {
 public:
  // `mail` is null when the node runs without the mail stack.
  Handlers(store::Store& store, const base::Clock& clock, module::AuditSink& audit,
           mail::MailPart* mail);

  bool has_mail() const { return mail_ != nullptr; }

  void ListDomains(http::ResponseWriter& w, http::Request& r);
  void CreateDomain(http::ResponseWriter& w, http::Request& r);
  void GetDomain(http::ResponseWriter& w, http::Request& r);
  void UpdateDomain(http::ResponseWriter& w, http::Request& r);
  void DeleteDomain(http::ResponseWriter& w, http::Request& r);

  void ListAccounts(http::ResponseWriter& w, http::Request& r);
  void CreateAccount(http::ResponseWriter& w, http::Request& r);
  void UpdateAccount(http::ResponseWriter& w, http::Request& r);
  void DeleteAccount(http::ResponseWriter& w, http::Request& r);
  void ListGroups(http::ResponseWriter& w, http::Request& r);
  void CreateGroup(http::ResponseWriter& w, http::Request& r);
  void DeleteGroup(http::ResponseWriter& w, http::Request& r);

  void WebmailFolders(http::ResponseWriter& w, http::Request& r);
  void WebmailMessages(http::ResponseWriter& w, http::Request& r);
  void WebmailMessageGet(http::ResponseWriter& w, http::Request& r);
  void WebmailMessageDelete(http::ResponseWriter& w, http::Request& r);
  void WebmailSend(http::ResponseWriter& w, http::Request& r);

  // Takes mailboxes that left the store some other way (their user was deleted) out of the
  // SMTP and IMAP tables.
  void ForgetAccounts(const std::vector<store::EmailAccount>& accounts);

 private:
  // The domain when the caller may see it: admins every domain, others their own.
  bool MayUse(const http::Request& r, const store::Domain& d) const;
  // The domain `id` if it exists and the caller may use it.
  base::Result<std::optional<store::Domain>> VisibleDomain(const http::Request& r,
                                                           std::string_view id);
  // Whether the caller may see or change the mailbox (see the header comment).
  bool MayUseAccount(const http::Request& r, const store::EmailAccount& a);
  // Mirrors the stored mailbox into the mail stack's account directory: registered with its
  // hash and quota while active, removed otherwise. Mailboxes without a domain are never
  // registered.
  void Register(const store::EmailAccount& a);
  void Unregister(const store::EmailAccount& a);

  store::Store& store_;
  const base::Clock& clock_;
  module::AuditSink& audit_;
  mail::MailPart* const mail_;
  // Held from a mailbox's store write until the servers mirror it, so that two changes of one
  // mailbox at once leave the servers' tables as the store ends up.
  std::mutex sync_mu_;
};

// The address of a mailbox as the servers know it: local part "@" domain name.
std::string AddressOf(const store::EmailAccount& a);

// The domain routes always; the mailbox, group and webmail routes when `h` has the mail stack.
void RegisterRoutes(module::RouteRegistrar& routes, Handlers& h);

}  // namespace vt::mailadmin
