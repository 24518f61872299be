// Members of mailadmin::Handlers declared in mailadmin/handlers.h: domains.
// The domain endpoints under /api/v1/domains.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "crypto/id.h"
#include "http/error_reply.h"
#include "http/pagination.h"
#include "http/send.h"
#include "mailadmin/common.h"
#include "mailadmin/handlers.h"
#include "module/caller.h"
#include "smtp/submission.h"
#include "store/ftp.h"
#include "store/services.h"
#include "text/validation.h"

namespace vt::mailadmin {
namespace {

constexpr std::string_view kNotDNSName =
    "domain name must be DNS-compatible (alphanumeric and hyphens only)";
// Compared with std::string::size(), so it bounds bytes: eleven three-byte UTF-8 characters make
// 33 and are refused.
constexpr size_t kMaxTypeBytes = 32;

// Answers alike for a domain that does not exist and for one the caller may not use, so the reply
// does not tell the two apart.
void DomainNotFound(http::ResponseWriter& w) {
  http::SendError(w, 404, "NOT_FOUND", "domain not found");
}

// A store write refused for a name another domain has: 409; any other failure: 500 (507 or
// 503 for a full or read-only disk) saying the step `what`.
void StoreWriteFailed(http::ResponseWriter& w, const base::Error& e, std::string_view what) {
  if (store::IsDomainNameTaken(e)) {
    http::SendError(w, 409, "CONFLICT", e.message());
  } else {
    http::SendErrorAs(w, 500, "INTERNAL_ERROR", e, what);
  }
}

}  // namespace

// `mail` may be null, as NewMailPart gives when no mail directory is configured. The handlers
// below then still change the store and skip the submission server's list of local domains.
Handlers::Handlers(store::Store& store, const base::Clock& clock, module::AuditSink& audit,
                   mail::MailPart* mail)
    : store_(store), clock_(clock), audit_(audit), mail_(mail) {}

bool Handlers::MayUse(const http::Request& r, const store::Domain& d) const {
  if (module::SessionIsAdmin(r)) return true;
  const std::string uid = module::SessionUserID(r);
  // The check for an empty user ID matters because a domain can be stored with an empty owner;
  // without it, a session carrying no user ID would match every such domain.
  return !uid.empty() && d.owner_id == uid;
}

// Has three outcomes: an error when the store could not be read, an empty optional when the domain
// is absent or not the caller's, and otherwise the domain. Callers test the result first and the
// optional inside it second.
base::Result<std::optional<store::Domain>> Handlers::VisibleDomain(const http::Request& r,
                                                                   std::string_view id) {
  VT_ASSIGN_OR_RETURN(std::optional<store::Domain> d, store::GetDomain(store_, id));
  if (d && !MayUse(r, *d)) return std::optional<store::Domain>();
  return d;
}

void Handlers::ListDomains(http::ResponseWriter& w, http::Request& r) {
  const http::Pagination p = http::ParsePagination(r);
  std::vector<store::Domain> items;
  int64_t total = 0;
  // An admin sees every domain, so the store can do the paging and the counting.
  if (module::SessionIsAdmin(r)) {
    auto page = store::ListDomainsPaged(store_, p.Offset(), p.per_page);
    auto count = store::CountDomains(store_);
    if (!page) return StoreFailed(w, page.error());
    if (!count) return StoreFailed(w, count.error());
    items = std::move(*page);
    total = *count;
  } else {
    // Ownership is filtered here rather than in the store, so the whole list is read first and
    // paged afterwards. Paging before the filter would give short or empty pages. With 45 domains
    // of which the caller owns 3, `total` is 3.
    auto all = store::ListDomainsPaged(store_, 0, 0);
    if (!all) return StoreFailed(w, all.error());
    std::vector<store::Domain> own;
    for (auto& d : *all) {
      if (MayUse(r, d)) own.push_back(std::move(d));
    }
    total = static_cast<int64_t>(own.size());
    items = http::PageOf(own, p.Offset(), p.per_page);
  }
  base::Json list = base::Json::array();
  for (const auto& d : items) list.push_back(store::ToJSON(d));
  http::SendJSON(w, 200,
                 base::Json{{"items", std::move(list)},
                            {"total", total},
                            {"page", p.page},
                            {"per_page", p.per_page}});
}

// Everything is checked before the store is written, and the mail side and the audit log follow
// only once the row exists. An "id" in the body is never read; the ID is generated here.
void Handlers::CreateDomain(http::ResponseWriter& w, http::Request& r) {
  std::optional<base::Json> body = ObjectBody(r);
  store::Domain d;
  std::string created_at;
  // The test of `body` must stay first: the short circuit keeps the later operands from
  // dereferencing an empty optional.
  if (!body || !ReadTextMember(*body, "name", &d.name) || !ReadTextMember(*body, "type", &d.type) ||
      !ReadTextMember(*body, "owner_id", &d.owner_id) ||
      !ReadTextMember(*body, "status", &d.status) ||
      !ReadTextMember(*body, "created_at", &created_at)) {
    return BadRequest(w, "invalid JSON");
  }
  // Without this member d.created_at stays zero, and the clock fills it in just before the write.
  if (!created_at.empty()) {
    auto t = base::ParseRFC3339(created_at);
    if (!t) return BadRequest(w, "invalid JSON");
    d.created_at = *t;
  }
  if (auto st = text::ValidateName(d.name, "Domain name"); !st) {
    return BadRequest(w, st.error().message());
  }
  if (!text::IsValidDomainName(d.name)) return BadRequest(w, kNotDNSName);
  if (d.type.empty()) return BadRequest(w, "type is required");
  if (d.type.size() > kMaxTypeBytes) {
    return BadRequest(w, "type exceeds maximum length of 32 characters");
  }
  const std::string uid = module::SessionUserID(r);
  // The owner defaults to the caller. If the session has no user ID either, the owner stays empty,
  // the checks below are skipped, and MayUse then admits only admins to the domain.
  if (d.owner_id.empty()) d.owner_id = uid;
  if (!d.owner_id.empty()) {
    if (!store::UserExists(store_, d.owner_id)) {
      return BadRequest(w, "invalid owner_id: user not found");
    }
    if (!module::SessionIsAdmin(r) && d.owner_id != uid) {
      return http::SendError(w, 403, "INSUFFICIENT_PRIVILEGE",
                             "cannot create domain for another user");
    }
  }
  auto id = crypto::GenerateID();
  if (!id) {
    return http::SendError(w, 500, "INTERNAL_ERROR",
                           "failed to generate secure ID: " + id.error().message());
  }
  d.id = std::move(*id);
  if (d.status.empty()) d.status = "active";
  if (d.created_at.IsZero()) d.created_at = clock_.Now();
  if (auto st = store::CreateDomain(store_, d); !st) {
    return StoreWriteFailed(w, st.error(), "failed to create domain");
  }
  // Comes after the write so that a refused name never becomes a local domain. The running server
  // needs this call to learn the name; at the next start MailPart reads it from the store.
  if (mail_ != nullptr) mail_->submission().AddDomain(d.name);
  audit_.Record(r, "domain_create", "domain:" + d.id, "ok", "domain created: " + d.name);
  http::SendJSON(w, 201, store::ToJSON(d));
}

void Handlers::GetDomain(http::ResponseWriter& w, http::Request& r) {
  auto d = VisibleDomain(r, r.PathValue("id"));
  if (!d) return http::SendError(w, 500, "INTERNAL_ERROR", "failed to retrieve domain");
  if (!*d) return DomainNotFound(w);
  http::SendJSON(w, 200, store::ToJSON(**d));
}

void Handlers::UpdateDomain(http::ResponseWriter& w, http::Request& r) {
  std::optional<base::Json> body = ObjectBody(r);
  if (!body) return BadRequest(w, "invalid JSON");
  // The rest of the body becomes the column changes, so the members that must stay fixed are
  // dropped here, silently rather than with an error.
  body->erase("id");
  body->erase("created_at");
  const bool admin = module::SessionIsAdmin(r);
  // Presence alone decides: a non-admin who sends owner_id is refused even when it names the
  // present owner.
  if (auto it = body->find("owner_id"); it != body->end()) {
    if (!admin) {
      return http::SendError(w, 403, "INSUFFICIENT_PRIVILEGE",
                             "only admins can transfer domain ownership");
    }
    if (it->is_string() && !it->get<std::string>().empty() &&
        !store::UserExists(store_, it->get<std::string>())) {
      return BadRequest(w, "invalid owner_id: user not found");
    }
  }
  std::optional<std::string> new_name;
  if (auto it = body->find("name"); it != body->end() && it->is_string()) {
    new_name = it->get<std::string>();
    if (!text::IsValidDomainName(*new_name)) return BadRequest(w, kNotDNSName);
  }
  const std::string id = r.PathValue("id");
  // Read before the update, both to check the caller's access and to keep the old name, which the
  // submission server needs for the removal below.
  auto current = VisibleDomain(r, id);
  if (!current) return StoreFailed(w, current.error());
  if (!*current) return DomainNotFound(w);
  const std::string old_name = (*current)->name;
  // Compares exact spelling, while the next test ignores case. Example.com to example.com counts
  // as a rename but passes with mailboxes present; example.com to example.org with 2 mailboxes
  // answers 409.
  const bool renamed = new_name && *new_name != old_name;
  // Mail of the mailboxes lives under the lower-cased name; a rename that changes it would
  // leave their trees and logins behind.
  if (renamed && base::AsciiLower(*new_name) != base::AsciiLower(old_name)) {
    const int64_t boxes = store::CountEmailAccounts(store_, id).value_or(0);
    if (boxes > 0) {
      return http::SendError(
          w, 409, "CONFLICT",
          fmt::format("domain has {} associated email account(s) — a domain with email "
                      "accounts cannot be renamed",
                      boxes));
    }
  }
  auto changes = store::ChangesFromJSON(*body);
  if (!changes) return StoreFailed(w, changes.error());
  if (auto st = store::UpdateDomain(store_, id, *changes); !st) {
    return StoreWriteFailed(w, st.error(), "failed to update domain");
  }
  // Read again so that the reply and the mail side use the row as stored. It can be gone by now if
  // another request deleted it, hence the second 404.
  auto after = store::GetDomain(store_, id);
  if (!after) return StoreFailed(w, after.error());
  if (!*after) return DomainNotFound(w);
  if (mail_ != nullptr && renamed) {
    // The old name goes first: if the two names differ only in case and the list ignored case, the
    // reverse order would drop the domain altogether.
    mail_->submission().RemoveDomain(old_name);
    mail_->submission().AddDomain((*after)->name);
  }
  if (mail_ != nullptr && body->contains("owner_id")) {
    // The domain's mailboxes count toward their new owner's shares of the node from now on; a
    // failed listing leaves them with the old one until the next reload.
    if (auto boxes = store::ListEmailAccountsPaged(store_, id, 0, 0)) {
      for (const store::EmailAccount& a : *boxes) Register(a);
    }
  }
  audit_.Record(r, "domain_update", "domain:" + id, "ok", "domain updated");
  http::SendJSON(w, 200, store::ToJSON(**after));
}

// Access is checked before the counts, so a caller who may not use the domain gets 404 and learns
// nothing of its services or mailboxes. A domain that still has either is kept and answers 409
// with the number.
void Handlers::DeleteDomain(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  auto d = VisibleDomain(r, id);
  if (!d) return StoreFailed(w, d.error());
  if (!*d) return DomainNotFound(w);
  if (int64_t n = store::CountServicesOfDomain(store_, id).value_or(0); n > 0) {
    return http::SendError(
        w, 409, "CONFLICT",
        fmt::format("domain has {} associated service(s) — delete them first", n));
  }
  if (int64_t n = store::CountEmailAccounts(store_, id).value_or(0); n > 0) {
    return http::SendError(
        w, 409, "CONFLICT",
        fmt::format("domain has {} associated email account(s) — delete them first", n));
  }
  if (auto st = store::DeleteDomain(store_, id); !st) {
    // The row was there at the lookup above, so this means another request deleted it in between;
    // that request's outcome stands and this one answers 404.
    if (st.error().code() == base::ErrorCode::kNotFound) return DomainNotFound(w);
    return StoreFailed(w, st.error());
  }
  // The name comes from the copy read before the deletion, as the row can no longer supply it.
  if (mail_ != nullptr) mail_->submission().RemoveDomain((*d)->name);
  audit_.Record(r, "domain_delete", "domain:" + id, "ok", "domain deleted: " + (*d)->name);
  http::SendJSON(w, 200, base::Json{{"status", "deleted"}});
}

}  // namespace vt::mailadmin
