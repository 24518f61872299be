/*
 * Packages the mail administration endpoints as one part that the rest of the program holds
 * through the Part interface. NewPart builds the part, which owns the Handlers object;
 * RegisterRoutes then walks a fixed table and binds each entry to a method of that object. Routes
 * that need the mail stack are left out when it is absent. The bound routes refer to the handlers
 * inside the part, so the part must live as long as they can be called.
 */
#include "mailadmin/part.h"

#include "mailadmin/handlers.h"

namespace vt::mailadmin {
namespace {

using module::ChainKind;

class MailAdminPart final : public Part {
 public:
  MailAdminPart(store::Store& store, const base::Clock& clock, module::AuditSink& audit,
                mail::MailPart* mail)
      : handlers_(store, clock, audit, mail) {}

  std::string_view Name() const override { return "mail administration"; }
  void RegisterRoutes(module::RouteRegistrar& routes) override {
    // The namespace is needed: inside the class the plain name finds the one-argument member,
    // which hides the free function.
    mailadmin::RegisterRoutes(routes, handlers_);
  }
  void ForgetAccounts(const std::vector<store::EmailAccount>& accounts) override {
    handlers_.ForgetAccounts(accounts);
  }

 private:
  Handlers handlers_;
};

}  // namespace

void RegisterRoutes(module::RouteRegistrar& routes, Handlers& h) {
  using Method = void (Handlers::*)(http::ResponseWriter&, http::Request&);
  // One endpoint: its method and path, the chain and permission it is registered with, the
  // handler, and whether it depends on the mail stack.
  struct Route {
    const char* pattern;
    ChainKind chain;
    const char* permission;
    Method method;
    bool needs_mail;
  };
  // Reads use the viewer chain with a view permission; changes use a mutation chain with a manage
  // permission, the JSON kind for POST and PUT and the plain kind for DELETE. The "{id}" in a
  // pattern must keep its name, because the handlers ask for the path value "id".
  static constexpr Route kRoutes[] = {
      {"GET /api/v1/domains", ChainKind::kViewer, "view_domains", &Handlers::ListDomains, false},
      {"POST /api/v1/domains", ChainKind::kMutationJSON, "manage_domains", &Handlers::CreateDomain,
       false},
      {"GET /api/v1/domains/{id}", ChainKind::kViewer, "view_domains", &Handlers::GetDomain, false},
      {"PUT /api/v1/domains/{id}", ChainKind::kMutationJSON, "manage_domains",
       &Handlers::UpdateDomain, false},
      {"DELETE /api/v1/domains/{id}", ChainKind::kMutation, "manage_domains",
       &Handlers::DeleteDomain, false},
      {"GET /api/v1/email/accounts", ChainKind::kViewer, "view_email", &Handlers::ListAccounts,
       true},
      {"POST /api/v1/email/accounts", ChainKind::kMutationJSON, "manage_email",
       &Handlers::CreateAccount, true},
      {"PUT /api/v1/email/accounts/{id}", ChainKind::kMutationJSON, "manage_email",
       &Handlers::UpdateAccount, true},
      {"DELETE /api/v1/email/accounts/{id}", ChainKind::kMutation, "manage_email",
       &Handlers::DeleteAccount, true},
      {"GET /api/v1/email/groups", ChainKind::kViewer, "view_email", &Handlers::ListGroups, true},
      {"POST /api/v1/email/groups", ChainKind::kMutationJSON, "manage_email",
       &Handlers::CreateGroup, true},
      {"DELETE /api/v1/email/groups/{id}", ChainKind::kMutation, "manage_email",
       &Handlers::DeleteGroup, true},
      {"GET /api/v1/webmail/folders", ChainKind::kViewer, "view_email", &Handlers::WebmailFolders,
       true},
      {"GET /api/v1/webmail/messages", ChainKind::kViewer, "view_email", &Handlers::WebmailMessages,
       true},
      {"GET /api/v1/webmail/messages/{id}", ChainKind::kViewer, "view_email",
       &Handlers::WebmailMessageGet, true},
      {"DELETE /api/v1/webmail/messages/{id}", ChainKind::kMutation, "manage_email",
       &Handlers::WebmailMessageDelete, true},
      {"POST /api/v1/webmail/messages", ChainKind::kMutationJSON, "manage_email",
       &Handlers::WebmailSend, true},
  };
  for (const Route& route : kRoutes) {
    // The mailbox handlers use the mail stack without a null check, so this skip is what keeps
    // them from running without it. A new route whose handler does the same must set needs_mail.
    if (route.needs_mail && !h.has_mail()) continue;
    routes.Add(route.pattern, route.chain, route.permission,
               [&h, m = route.method](http::ResponseWriter& w, http::Request& r) { (h.*m)(w, r); });
  }
}

std::unique_ptr<Part> NewPart(store::Store& store, const base::Clock& clock,
                              module::AuditSink& audit, mail::MailPart* mail) {
  return std::make_unique<MailAdminPart>(store, clock, audit, mail);
}

}  // namespace vt::mailadmin
