// Members of mailadmin::Handlers declared in mailadmin/handlers.h: mailboxes and groups.
// The mailbox and group endpoints under /api/v1/email.
#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "crypto/bcrypt.h"
#include "crypto/id.h"
#include "http/error_reply.h"
#include "http/send.h"
#include "mailadmin/common.h"
#include "mailadmin/handlers.h"
#include "maildir/maildir.h"
#include "module/caller.h"
#include "text/validation.h"

namespace vt::mailadmin {
namespace {

// Answers the JSON requests that list, create, change and delete mailboxes and mail groups. A
// change is parsed, checked against the session's rights, written to the store, and only then
// recorded for audit and answered; mailbox changes are also carried into the account directory and
// the Maildir tree. Lists load one ListScope per request, while a change to a stored mailbox goes
// through MayUseAccount. sync_mu_ spans a mailbox's store write and its mirroring, so parsing and
// password hashing are done before it is taken. Group changes touch only the store and take no
// lock.
constexpr int64_t kDefaultQuotaMB = 100;
constexpr size_t kMaxLocalPartBytes = 64;
constexpr size_t kMaxPasswordBytes = 255;

void AccountNotFound(http::ResponseWriter& w) {
  http::SendError(w, 404, "NOT_FOUND", "account not found");
}

void Internal(http::ResponseWriter& w, std::string_view message) {
  http::SendError(w, 500, "INTERNAL_ERROR", message);
}

// Which records of a list the caller sees: admins all; others those of the domains they own.
struct ListScope {
  // When set, SeesDomain answers before it looks at uid or owners, so ScopeOf leaves owners empty
  // for an admin.
  bool all = false;
  std::string uid;
  std::map<std::string, std::string> owners;  // domain id to owner id

  bool SeesDomain(const std::string& domain_id) const {
    if (all) return true;
    auto it = owners.find(domain_id);
    // An empty uid matches nothing; otherwise a session without a user would see the domains whose
    // owner id is empty too. A record with an empty or unknown domain id is not in the map, so
    // only an admin sees it.
    return !uid.empty() && it != owners.end() && it->second == uid;
  }
};

// Reads the domains once, so that a list handler can filter its records without a store query for
// each. An admin's scope returns before that read and so cannot fail on it.
base::Result<ListScope> ScopeOf(store::Querier& db, const http::Request& r) {
  ListScope scope{.all = module::SessionIsAdmin(r), .uid = module::SessionUserID(r)};
  if (scope.all) return scope;
  VT_ASSIGN_OR_RETURN(std::vector<store::Domain> domains, store::ListDomainsPaged(db, 0, 0));
  for (auto& d : domains) scope.owners[d.id] = std::move(d.owner_id);
  return scope;
}

// A weak password's reply, or nothing when it is strong enough.
bool RefuseWeak(http::ResponseWriter& w, std::string_view password) {
  auto st = text::ValidatePassword(password);
  if (st) return false;
  BadRequest(w, "weak password: " + st.error().message());
  return true;
}

}  // namespace

// A mailbox without a domain yields a local part with a bare "@", such as "info@". That text
// serves only logs and audit records here.
std::string AddressOf(const store::EmailAccount& a) { return a.local_part + "@" + a.domain_name; }

bool Handlers::MayUseAccount(const http::Request& r, const store::EmailAccount& a) {
  if (module::SessionIsAdmin(r)) return true;
  const std::string uid = module::SessionUserID(r);
  // This must come before the comparisons below: with an empty uid, a mailbox or domain that has
  // no owner recorded would compare equal and be granted.
  if (uid.empty()) return false;
  if (a.domain_id.empty()) return a.user_id == uid;
  auto d = store::GetDomain(store_, a.domain_id);
  // A failed read and a missing domain both count as no access, so a store fault refuses the
  // caller instead of letting them through.
  return d && *d && (*d)->owner_id == uid;
}

// Expects mail_ to be set, which holds for the mailbox handlers because their routes are added
// only with the mail stack. CreateAccount and UpdateAccount call it with sync_mu_ held; the mutex
// is not recursive, so it must not be locked again in here.
void Handlers::Register(const store::EmailAccount& a) { mail_->accounts().Update(a); }

void Handlers::Unregister(const store::EmailAccount& a) { mail_->accounts().Forget(a); }

void Handlers::ForgetAccounts(const std::vector<store::EmailAccount>& accounts) {
  // Unlike the mailbox routes, this can be reached through the part on a node without the mail
  // stack, where there are no tables to clean.
  if (mail_ == nullptr) return;
  // One lock covers the whole batch, so no mailbox change made by these handlers is mirrored
  // between two removals.
  std::lock_guard lock(sync_mu_);
  for (const store::EmailAccount& a : accounts) Unregister(a);
}

void Handlers::ListAccounts(http::ResponseWriter& w, http::Request& r) {
  auto accounts = store::ListEmailAccountsPaged(store_, r.Query("domain_id"), 0, 0);
  if (!accounts) return StoreFailed(w, accounts.error());
  // The filter is built after the accounts are read, and a failure here fails the whole list
  // rather than returning a partial one.
  auto scope = ScopeOf(store_, r);
  if (!scope) return StoreFailed(w, scope.error());
  base::Json list = base::Json::array();
  for (store::EmailAccount& a : *accounts) {
    // A mailbox without a domain belongs to the user who made it.
    const bool mine = a.domain_id.empty()
                          ? scope->all || (!scope->uid.empty() && a.user_id == scope->uid)
                          : scope->SeesDomain(a.domain_id);
    if (!mine) continue;
    // Without a domain name there is no Maildir path to measure, so the stored used_mb value stays
    // as it was read.
    if (!a.domain_name.empty()) {
      auto bytes = mail_->maildir().MeasureQuota(a.domain_name, a.local_part);
      // Whole mebibytes, rounded down: 3,670,016 bytes (3.5 MiB) gives 3, and anything under
      // 1,048,576 bytes gives 0. A failed measurement also shows as 0 and does not fail the list.
      a.used_mb = bytes ? *bytes / (1024 * 1024) : 0;
    }
    list.push_back(store::ToJSON(a));
  }
  http::SendJSON(w, 200, list);
}

void Handlers::CreateAccount(http::ResponseWriter& w, http::Request& r) {
  std::optional<base::Json> body = ObjectBody(r);
  store::EmailAccount a;
  std::string password;
  if (!body || !ReadTextMember(*body, "domain_id", &a.domain_id) ||
      !ReadTextMember(*body, "local_part", &a.local_part) ||
      !ReadTextMember(*body, "password", &password) ||
      !ReadIntMember(*body, "quota_mb", &a.quota_mb, nullptr)) {
    return BadRequest(w, "invalid JSON");
  }
  if (a.local_part.empty() || password.empty()) {
    return BadRequest(w, "local_part and password are required");
  }
  if (RefuseWeak(w, password)) return;
  // A quota that is left out, zero or negative becomes the default, so a request with "quota_mb":
  // 0 stores 100.
  if (a.quota_mb <= 0) a.quota_mb = kDefaultQuotaMB;
  if (a.local_part.size() > kMaxLocalPartBytes) {
    return BadRequest(w, "local_part exceeds maximum length of 64 characters");
  }
  if (password.size() > kMaxPasswordBytes) {
    return BadRequest(w, "password exceeds maximum length of 255 characters");
  }
  // The local part names the mailbox's directory and is half of a mail address.
  if (!maildir::IsValidLocalPart(a.local_part)) {
    return BadRequest(w,
                      "local_part must be a valid mailbox name: letters, digits and "
                      "!#$&'*+-=?^_`{|}~ in parts joined by single dots");
  }
  // A mailbox may be made without a domain. It then skips the ownership and limit checks, keeps an
  // empty domain_name, and is neither registered nor given a directory below.
  if (!a.domain_id.empty()) {
    auto info = store::GetDomainWithQuotaInfo(store_, a.domain_id);
    if (!info) return BadRequest(w, "domain not found");
    // Another owner's domain gets the same reply as one that does not exist, so the answer does
    // not reveal which ids are in use. An unowned domain is open to admins only, even if the
    // session has no user id.
    if (!module::SessionIsAdmin(r) &&
        (info->owner_id.empty() || info->owner_id != module::SessionUserID(r))) {
      return BadRequest(w, "domain not found");
    }
    // A maximum of zero or less means no limit. With a maximum of 5, the fifth mailbox is accepted
    // while the count is 4, and the next is refused as "(5/5)".
    if (info->max_email_accounts > 0 && info->email_accounts >= info->max_email_accounts) {
      return http::SendError(w, 403, "FORBIDDEN",
                             fmt::format("email account quota exceeded ({}/{})",
                                         info->email_accounts, info->max_email_accounts));
    }
    // The name comes from the stored domain and never from the request; the address, the
    // registration and the directory below are all built from it.
    a.domain_name = info->name;
  }
  // Hashing is slow by design, so it runs before sync_mu_ is taken and does not hold up other
  // mailbox changes.
  auto hash = crypto::HashPassword(password);
  if (!hash) return http::SendInternalError(w, "failed to hash password", hash.error());
  a.password_hash = std::move(*hash);
  auto id = crypto::GenerateID();
  if (!id) return Internal(w, "failed to generate secure ID: " + id.error().message());
  a.id = std::move(*id);
  a.user_id = module::SessionUserID(r);
  a.status = "active";
  // Held until the function returns, so the directory is set up under the same lock as the store
  // write. DeleteAccount cannot remove the mailbox halfway through.
  std::lock_guard lock(sync_mu_);
  if (auto st = store::CreateEmailAccount(store_, a); !st) {
    // Only a local part another mailbox of the domain holds is a conflict; a store fault is not.
    if (store::IsLocalPartTaken(st.error())) {
      return http::SendError(w, 409, "CONFLICT", st.error().message());
    }
    return http::SendErrorFor(w, st.error(), "failed to create email account");
  }
  const std::string address = AddressOf(a);
  if (!a.domain_name.empty()) {
    Register(a);
    // A failure is only logged: the mailbox is already stored and registered, and the caller still
    // gets 201.
    if (auto st = mail_->maildir().Init(a.domain_name, a.local_part); !st) {
      base::Logf("[email] failed to init maildir for {}: {}", address, st.error().message());
    }
  }
  audit_.Record(r, "email_account_create", "email-account:" + a.id, "ok",
                "email account created: " + address);
  // The record built here has no creation time, so it is read back from the store. If that read
  // fails the reply still goes out, with created_at as it was.
  if (auto stored = store::GetEmailAccount(store_, a.id)) a.created_at = stored->created_at;
  // Cleared for the reply only, after the address, registration and directory have used it; moving
  // this line up would skip the mirroring.
  a.domain_name.clear();
  http::SendJSON(w, 201, store::ToJSON(a));
}

void Handlers::UpdateAccount(http::ResponseWriter& w, http::Request& r) {
  std::optional<base::Json> body = ObjectBody(r);
  int64_t quota = 0;
  bool has_quota = false;
  std::string status, password;
  if (!body || !ReadIntMember(*body, "quota_mb", &quota, &has_quota) ||
      !ReadTextMember(*body, "status", &status) || !ReadTextMember(*body, "password", &password)) {
    return BadRequest(w, "invalid JSON");
  }
  const std::string id = r.PathValue("id");
  auto current = store::GetEmailAccount(store_, id);
  if (!current) {
    if (base::IsNoRows(current.error())) return AccountNotFound(w);
    return StoreFailed(w, current.error());
  }
  // A mailbox the caller may not use is answered exactly like one that does not exist.
  if (!MayUseAccount(r, *current)) return AccountNotFound(w);
  store::ChangeTable changes;
  // The flag, not the value, decides whether the quota changes, because 0 is also what an absent
  // member leaves behind. For status and password an empty string counts as not given.
  if (has_quota) changes["quota_mb"] = quota;
  if (!status.empty()) changes["status"] = status;
  if (!password.empty()) {
    if (RefuseWeak(w, password)) return;
    auto hash = crypto::HashPassword(password);
    if (!hash) return http::SendInternalError(w, "failed to hash password", hash.error());
    changes["password_hash"] = std::move(*hash);
  }
  if (changes.empty()) return BadRequest(w, "no valid fields to update");
  std::lock_guard lock(sync_mu_);
  if (auto st = store::UpdateEmailAccount(store_, id, changes); !st) {
    return StoreFailed(w, st.error());
  }
  // The changes hold only some of the fields, while the account directory needs the whole record
  // with its current hash, quota and status. Reading it under the same lock as the write means
  // another update through these handlers cannot slip in between.
  auto after = store::GetEmailAccount(store_, id);
  if (!after) {
    if (base::IsNoRows(after.error())) return AccountNotFound(w);
    return StoreFailed(w, after.error());
  }
  // Done for every update, since a new status, quota or password each alters what the servers must
  // hold.
  Register(*after);
  // A password change on a mailbox with a domain leaves two audit records, this one and the
  // general update record below.
  if (!password.empty() && !after->domain_name.empty()) {
    audit_.Record(r, "email_password_change", "email-account:" + id, "ok",
                  "email account password changed: " + AddressOf(*after));
  }
  audit_.Record(r, "email_account_update", "email-account:" + id, "ok", "email account updated");
  http::SendJSON(w, 200, store::ToJSON(*after));
}

void Handlers::DeleteAccount(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  // This copy is kept because the names needed to unregister the mailbox and find its directory
  // are gone from the store after the delete.
  auto a = store::GetEmailAccount(store_, id);
  if (!a || !MayUseAccount(r, *a)) return AccountNotFound(w);
  std::lock_guard lock(sync_mu_);
  if (auto st = store::DeleteEmailAccount(store_, id); !st) {
    if (st.error().code() == base::ErrorCode::kNotFound) return AccountNotFound(w);
    return StoreFailed(w, st.error());
  }
  const std::string address = AddressOf(*a);
  if (a->domain_name.empty()) {
    base::Logf("[email] skipping removal of account with invalid email: {}", address);
  } else {
    // Unregistered before its directory is removed, so the servers' table stops listing the
    // mailbox first. As CreateAccount needs the same lock, a new mailbox with this address cannot
    // have its fresh directory removed here.
    Unregister(*a);
    if (auto st = mail_->maildir().Remove(a->domain_name, a->local_part); !st) {
      base::Logf("[email] failed to remove maildir of {}: {}", address, st.error().message());
    }
  }
  audit_.Record(r, "email_account_delete", "email-account:" + id, "ok",
                "email account deleted: " + address);
  http::SendJSON(w, 200, base::Json{{"status", "deleted"}});
}

void Handlers::ListGroups(http::ResponseWriter& w, http::Request& r) {
  auto groups = store::ListEmailGroups(store_, r.Query("domain_id"));
  if (!groups) return StoreFailed(w, groups.error());
  auto scope = ScopeOf(store_, r);
  if (!scope) return StoreFailed(w, scope.error());
  base::Json list = base::Json::array();
  for (const store::EmailGroup& g : *groups) {
    // Groups without a domain match no owner and so appear for admins only.
    if (scope->SeesDomain(g.domain_id)) list.push_back(store::ToJSON(g));
  }
  http::SendJSON(w, 200, list);
}

void Handlers::CreateGroup(http::ResponseWriter& w, http::Request& r) {
  std::optional<base::Json> body = ObjectBody(r);
  store::EmailGroup g;
  if (!body || !ReadTextMember(*body, "domain_id", &g.domain_id) ||
      !ReadTextMember(*body, "name", &g.name)) {
    return BadRequest(w, "invalid JSON");
  }
  // A missing or null member list leaves the group's members at their default. Otherwise it must
  // be an array of strings, and a single element of another type refuses the whole request.
  if (const base::Json* m = base::FindMember(*body, "members"); m != nullptr && !m->is_null()) {
    if (!m->is_array()) return BadRequest(w, "invalid JSON");
    std::vector<std::string> members;
    for (const auto& v : *m) {
      if (!v.is_string()) return BadRequest(w, "invalid JSON");
      members.push_back(v.get<std::string>());
    }
    g.members = std::move(members);
  }
  if (g.name.empty()) return BadRequest(w, "name is required");
  if (!module::SessionIsAdmin(r)) {
    // An empty id is turned into "no domain" without asking the store, so a caller who is not an
    // admin must name a domain they may use. The result type is spelt out because both branches
    // must yield the same one.
    auto d = g.domain_id.empty() ? base::Result<std::optional<store::Domain>>(std::nullopt)
                                 : VisibleDomain(r, g.domain_id);
    if (!d || !*d) return BadRequest(w, "domain not found");
  }
  auto id = crypto::GenerateID();
  if (!id) return Internal(w, "failed to generate secure ID: " + id.error().message());
  g.id = std::move(*id);
  if (auto st = store::CreateEmailGroup(store_, g); !st) {
    return http::SendError(w, 409, "CONFLICT", st.error().message());
  }
  // The creation time is looked up by id in the domain's group list; if the list cannot be read,
  // the reply goes out without it.
  if (auto stored = store::ListEmailGroups(store_, g.domain_id)) {
    for (const auto& s : *stored) {
      if (s.id == g.id) g.created_at = s.created_at;
    }
  }
  audit_.Record(r, "email_group_create", "email-group:" + g.id, "ok",
                "email group created: " + g.name);
  http::SendJSON(w, 201, store::ToJSON(g));
}

void Handlers::DeleteGroup(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  if (!module::SessionIsAdmin(r)) {
    // The request carries only the group id, so the owning domain is found by searching the
    // unfiltered group list. A group that is unknown, has no domain or belongs to someone else
    // leaves `mine` false, and all three get the same 404.
    auto groups = store::ListEmailGroups(store_, "");
    if (!groups) return StoreFailed(w, groups.error());
    bool mine = false;
    for (const auto& g : *groups) {
      if (g.id != id || g.domain_id.empty()) continue;
      auto d = VisibleDomain(r, g.domain_id);
      mine = d && *d;
    }
    if (!mine) return http::SendError(w, 404, "NOT_FOUND", "email group not found");
  }
  if (auto st = store::DeleteEmailGroup(store_, id); !st) {
    // Reached when an admin names an unknown id, or when the group vanished after the ownership
    // check.
    if (st.error().code() == base::ErrorCode::kNotFound) {
      return http::SendError(w, 404, "NOT_FOUND", "email group not found");
    }
    return StoreFailed(w, st.error());
  }
  audit_.Record(r, "email_group_delete", "email-group:" + id, "ok", "email group deleted");
  http::SendJSON(w, 200, base::Json{{"status", "deleted"}});
}

}  // namespace vt::mailadmin
