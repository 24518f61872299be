// The users endpoints: administrators list, create, read, change and delete panel accounts.
// Three rules protect access to the node: a role is always one of the three known roles, the
// last active administrator can be neither demoted, deactivated nor deleted, and nobody deletes
// their own account. The guards and the change they protect run in one store transaction, so
// two administrators acting at once cannot both pass a guard. Every successful change writes
// one audit record.

#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "auth/service.h"
#include "module/audit.h"
#include "module/part.h"
#include "store/email.h"
#include "store/store.h"

namespace vt::accounts {

class UsersPart final : public module::Part {
 public:
  // `store`, `auth` and `audit` outlive the part.
  UsersPart(store::Store& store, auth::Service& auth, module::AuditSink& audit);

  // Called after a deletion with the mailboxes the store removed with the user (the mail
  // servers drop them from their tables); set at most once, while the server is built.
  using MailboxesGone = std::function<void(const std::vector<store::EmailAccount>&)>;
  void SetMailboxesGone(MailboxesGone fn) { mailboxes_gone_ = std::move(fn); }

  std::string_view Name() const override { return "users"; }
  void RegisterRoutes(module::RouteRegistrar& routes) override;

 private:
  void List(http::ResponseWriter& w, http::Request& r);
  void Create(http::ResponseWriter& w, http::Request& r);
  void Get(http::ResponseWriter& w, http::Request& r);
  void Update(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);

  store::Store& store_;
  auth::Service& auth_;
  module::AuditSink& audit_;
  MailboxesGone mailboxes_gone_;
};

}  // namespace vt::accounts
