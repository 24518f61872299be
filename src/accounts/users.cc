/*
 * Handles the HTTP requests that manage panel accounts, from decoding the body to the store
 * change, the audit record and the JSON reply. Create and Update check their input from cheap to
 * costly, so a malformed request is turned away before a password is hashed. Update and Delete run
 * GuardLastAdmin inside the same store transaction as their write, and SendStoreError turns a
 * failed transaction into a reply. Audit records are written only after the store has accepted the
 * change. Accounts pass through ToSafe before they are serialised for a reply.
 */
#include "accounts/users.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "accounts/password_change.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/bcrypt.h"
#include "crypto/id.h"
#include "http/error_reply.h"
#include "http/request_body.h"
#include "http/send.h"
#include "module/caller.h"
#include "store/email.h"
#include "store/users.h"
#include "text/validation.h"

namespace vt::accounts {
namespace {

constexpr std::string_view kManageUsers = "manage_users";
// The order is shared with UserChanges::limits and with the member pointers in DescribeUserUpdate:
// index 1 must mean max_disk_mb in all three. Reordering one of them alone would store or report a
// limit under the wrong name. The texts serve as request members, as keys of the change table and
// as labels in the audit line.
constexpr std::string_view kLimitNames[] = {"max_services", "max_disk_mb", "max_databases",
                                            "max_email_accounts"};

// The comparison is exact and case-sensitive, so "Admin" is refused. An empty role is refused too,
// which is why Create fills in its default before asking.
bool KnownRole(std::string_view role) {
  return role == auth::kRoleAdmin || role == auth::kRoleOperator || role == auth::kRoleViewer;
}

// Callers trim the name first, so the length is that of the text to be stored. The size counts
// bytes, not characters: a letter that takes two bytes in UTF-8 counts twice towards the 64.
base::Status CheckUsername(std::string_view name) {
  VT_TRY(text::ValidateName(name, "Username"));
  if (name.size() < 3 || name.size() > 64) {
    return base::InvalidArgument("username must be 3-64 characters");
  }
  return base::Ok();
}

// A new password: the shared rules, then what bcrypt can store whole.
base::Status CheckNewPassword(std::string_view password) {
  // The shared rules come first, so a password that breaks both sets is answered with the message
  // of the shared ones.
  VT_TRY(text::ValidatePassword(password));
  return CheckSettablePassword(password);
}

void BadRequest(http::ResponseWriter& w, std::string_view message) {
  http::SendError(w, 400, "BAD_REQUEST", message);
}

// 409 for a guard's refusal (FailedPrecondition), 404 for a missing account, 409 for a taken
// name, 500 with the store's (sanitised) text for anything else.
void SendStoreError(http::ResponseWriter& w, const base::Error& err) {
  const std::string& msg = err.message();
  // GuardLastAdmin produces this code, and its message is written for the caller, so it is passed
  // on unchanged. The two branches below replace the store's own text with a fixed one.
  if (err.Is(base::ErrorCode::kFailedPrecondition)) {
    http::SendError(w, 409, "CONFLICT", msg);
  } else if (err.Is(base::ErrorCode::kNotFound) || base::IsNoRows(err)) {
    http::SendError(w, 404, "NOT_FOUND", "user not found");
  } else if (base::IsUniqueViolation(err)) {
    http::SendError(w, 409, "CONFLICT", "username already exists");
  } else {
    http::SendError(w, 500, "INTERNAL_ERROR", msg);
  }
}

// Takes a Querier so that a guard can pass its open transaction and count what that transaction
// sees. Inactive administrators do not count, since they cannot stand in for the one being
// removed.
base::Result<int> CountActiveAdmins(store::Querier& db) {
  VT_ASSIGN_OR_RETURN(auto users, store::ListUsers(db));
  int n = 0;
  for (const auto& u : users) n += (u.role == auth::kRoleAdmin && u.active) ? 1 : 0;
  return n;
}

// Refuses, inside the caller's transaction, a change that would leave no active administrator:
// the target is an active administrator and the change takes away the role or the activity.
base::Status GuardLastAdmin(store::Querier& db, const store::User& target, bool loses_role,
                            bool loses_active, std::string_view verb) {
  // A target that is inactive or not an administrator is not part of the count, so changing it
  // cannot lower the number of active administrators. That case returns before the user list is
  // read.
  if (target.role != auth::kRoleAdmin || !target.active || (!loses_role && !loses_active)) {
    return base::Ok();
  }
  VT_ASSIGN_OR_RETURN(int admins, CountActiveAdmins(db));
  // The change has not been applied yet, so the target is still included in the count. A count of
  // 1 means the target is the only one left; with 2, one remains after the change.
  if (admins < 2) {
    return base::FailedPrecondition(fmt::format("cannot {} the last active admin", verb));
  }
  return base::Ok();
}

}  // namespace

UsersPart::UsersPart(store::Store& store, auth::Service& auth, module::AuditSink& audit)
    : store_(store), auth_(auth), audit_(audit) {}

void UsersPart::List(http::ResponseWriter& w, http::Request&) {
  auto users = store::ListUsers(store_);
  if (!users) {
    http::SendError(w, 500, "INTERNAL_ERROR", users.error().message());
    return;
  }
  base::Json items = base::Json::array();
  for (const auto& u : *users) items.push_back(store::ToJSON(u.ToSafe()));
  base::Json data = base::Json::object();
  // Taken before the array is moved into the reply, because a moved-from JSON value no longer
  // holds the items and would give a total of 0.
  const size_t total = items.size();
  data["items"] = std::move(items);
  data["total"] = total;
  http::SendJSON(w, 200, data);
}

// Decodes into a User record, checks it, then hashes, assigns an id and inserts. Each failure
// sends its reply and returns, so nothing is stored or audited unless all earlier steps passed.
void UsersPart::Create(http::ResponseWriter& w, http::Request& r) {
  store::User u;
  auto body = http::ParseObjectBody(r);
  bool ok = body.has_value();
  if (ok) {
    // The chain stops at the first member of the wrong type. An absent member leaves the record's
    // default in place, so a body with just a username and a password is enough. The plain
    // password rests in password_hash only until the exchange below.
    ok = http::ReadTextMember(*body, "username", &u.username) &&
         http::ReadTextMember(*body, "password", &u.password_hash) &&
         http::ReadTextMember(*body, "role", &u.role) &&
         http::ReadTextMember(*body, "email", &u.email) &&
         http::ReadIntMember(*body, "max_services", &u.max_services) &&
         http::ReadIntMember(*body, "max_disk_mb", &u.max_disk_mb) &&
         http::ReadIntMember(*body, "max_databases", &u.max_databases) &&
         http::ReadIntMember(*body, "max_email_accounts", &u.max_email_accounts);
  }
  if (!ok) {
    BadRequest(w, "invalid JSON");
    return;
  }
  // Moves the plain password out and leaves the field empty, so the record never reaches the store
  // or a reply with the plain text in it.
  const std::string password = std::exchange(u.password_hash, "");
  // Trimming comes before the checks and the lookup, so "  taken " is compared as "taken" and
  // meets the existing account.
  u.username = std::string(base::TrimSpace(u.username));
  if (auto st = CheckUsername(u.username); !st) return BadRequest(w, st.error().message());
  if (u.role.empty()) u.role = std::string(auth::kRoleViewer);
  if (!KnownRole(u.role)) return BadRequest(w, "role must be admin, operator, or viewer");
  if (auto st = CheckNewPassword(password); !st) return BadRequest(w, st.error().message());
  if (!u.email.empty()) {
    if (auto st = text::ValidateEmail(u.email); !st) return BadRequest(w, st.error().message());
  }
  if (u.max_services < 0 || u.max_disk_mb < 0 || u.max_databases < 0 || u.max_email_accounts < 0) {
    return BadRequest(w, "quota values must be >= 0 (0 = unlimited)");
  }
  // Finds a taken name before the deliberately slow bcrypt hash is spent on it. It does not settle
  // the matter: another request may insert the same name after this lookup, and then the unique
  // violation from CreateUser gives the same 409.
  if (store::GetUserByUsername(store_, u.username)) {
    http::SendError(w, 409, "CONFLICT", "username already exists");
    return;
  }
  auto hash = crypto::HashPassword(password);
  if (!hash) {
    http::SendError(w, 500, "INTERNAL_ERROR", "failed to hash password");
    return;
  }
  u.password_hash = std::move(hash).value();
  auto id = crypto::GenerateID();
  if (!id) {
    http::SendError(w, 500, "INTERNAL_ERROR",
                    "failed to generate secure ID: " + id.error().message());
    return;
  }
  u.id = std::move(id).value();
  // The body has no say in this: Create reads no "active" member, so a new account starts active.
  u.active = true;
  if (auto st = store::CreateUser(store_, u); !st) {
    if (base::IsUniqueViolation(st.error())) {
      http::SendError(w, 409, "CONFLICT", "username already exists");
    } else {
      http::SendError(w, 500, "INTERNAL_ERROR", st.error().message());
    }
    return;
  }
  audit_.Record(r, "user_create", "user:" + u.id, "ok",
                "user created: " + u.username + " role=" + u.role);
  http::SendJSON(w, 201, store::ToJSON(u.ToSafe()));
}

void UsersPart::Get(http::ResponseWriter& w, http::Request& r) {
  auto u = store::GetUserByID(store_, r.PathValue("id"));
  if (!u) {
    http::SendError(w, 404, "NOT_FOUND", "user not found");
    return;
  }
  http::SendJSON(w, 200, store::ToJSON(u->ToSafe()));
}

namespace {

// The audit line of an update: whom it changed and what, old value to new. A password is named
// as reset, never shown.
std::string DescribeUserUpdate(const store::User& before, const store::User& after,
                               bool password_set) {
  std::vector<std::string> parts;
  // Adds a part only when the two values differ, and shows an empty value as "(none)". A role
  // change from admin to operator gives "role admin → operator".
  auto text = [&](std::string_view name, const std::string& a, const std::string& b) {
    if (a == b) return;
    parts.push_back(
        fmt::format("{} {} → {}", name, a.empty() ? "(none)" : a, b.empty() ? "(none)" : b));
  };
  text("username", before.username, after.username);
  text("role", before.role, after.role);
  text("email", before.email, after.email);
  // Pointers to members let one loop compare the four limits; their order must match kLimitNames,
  // which supplies the labels.
  const int64_t store::User::*limits[] = {&store::User::max_services, &store::User::max_disk_mb,
                                          &store::User::max_databases,
                                          &store::User::max_email_accounts};
  for (size_t i = 0; i < std::size(limits); ++i) {
    if (before.*limits[i] != after.*limits[i]) {
      parts.push_back(
          fmt::format("{} {} → {}", kLimitNames[i], before.*limits[i], after.*limits[i]));
    }
  }
  if (before.active != after.active) parts.push_back(after.active ? "activated" : "deactivated");
  if (password_set) parts.push_back("password reset");
  if (parts.empty()) parts.push_back("nothing changed");
  // The line is headed by the old username, so after a rename it still names the account as it was
  // known: "user bob updated: username bob → robert".
  return fmt::format("user {} updated: {}", before.username, base::Join(parts, ", "));
}

}  // namespace

// The members of an update request, each present only when the body carried a value for it.
struct UserChanges {
  std::optional<std::string> username, email, role, password;
  // Indexed like kLimitNames. An unset entry means the limit stays as it is, which differs from an
  // explicit 0.
  std::optional<int64_t> limits[4];
  std::optional<bool> active;
};

// False when a member that has an effect carries a value of another type.
bool DecodeUserChanges(const base::Json& body, UserChanges* c) {
  if (body.is_null()) return true;
  auto text = [&](const char* name, std::optional<std::string>* out) {
    auto it = body.find(name);
    // A null counts as absent, so {"email":null} keeps the stored address, while an empty string
    // clears it.
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  if (!text("username", &c->username) || !text("email", &c->email) || !text("role", &c->role) ||
      !text("password", &c->password)) {
    return false;
  }
  for (size_t i = 0; i < std::size(kLimitNames); ++i) {
    auto it = body.find(kLimitNames[i]);
    if (it == body.end() || it->is_null()) continue;
    int64_t v = 0;
    // The value is wrapped in a one-member object so that ReadIntMember judges it by the same
    // rules as in Create; 1.5, for example, is refused.
    base::Json one = base::Json::object();
    one["v"] = *it;
    if (!http::ReadIntMember(one, "v", &v)) return false;
    c->limits[i] = v;
  }
  if (auto it = body.find("active"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return false;
    c->active = it->get<bool>();
  }
  return true;
}

void UsersPart::Update(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  UserChanges c;
  auto body = http::ParseObjectBody(r);
  if (!body || !DecodeUserChanges(*body, &c)) return BadRequest(w, "invalid JSON");

  // Holds only what the request really changes. Absent members get no entry here, so UpdateUser is
  // not asked to touch them.
  store::ChangeTable changes;
  if (c.role) {
    if (!KnownRole(*c.role)) return BadRequest(w, "role must be admin, operator, or viewer");
    changes["role"] = *c.role;
  }
  if (c.username) {
    const std::string name(base::TrimSpace(*c.username));
    if (auto st = CheckUsername(name); !st) return BadRequest(w, st.error().message());
    // The id comparison lets an account send its own current name. A name taken between this
    // lookup and the write surfaces as a unique violation, which SendStoreError also answers with
    // 409.
    if (auto other = store::GetUserByUsername(store_, name); other && other->id != id) {
      http::SendError(w, 409, "CONFLICT", "username already exists");
      return;
    }
    changes["username"] = name;
  }
  if (c.email) {
    if (!c.email->empty()) {
      if (auto st = text::ValidateEmail(*c.email); !st) {
        return BadRequest(w, st.error().message());
      }
    }
    changes["email"] = *c.email;
  }
  // An empty password means "keep the current one", so a form can send the field blank without
  // resetting anything or ending sessions.
  if (c.password && !c.password->empty()) {
    if (auto st = CheckNewPassword(*c.password); !st) return BadRequest(w, st.error().message());
    auto hash = crypto::HashPassword(*c.password);
    if (!hash) {
      http::SendError(w, 500, "INTERNAL_ERROR", "failed to hash password");
      return;
    }
    changes["password_hash"] = std::move(hash).value();
  }
  for (size_t i = 0; i < std::size(kLimitNames); ++i) {
    if (!c.limits[i]) continue;
    if (*c.limits[i] < 0) return BadRequest(w, std::string(kLimitNames[i]) + " must be >= 0");
    changes[std::string(kLimitNames[i])] = *c.limits[i];
  }
  if (c.active) changes["active"] = *c.active;

  // These flags describe the request alone; whether the target is an active administrator is
  // decided by the guard. If a body both changes the role away from admin and deactivates, the
  // refusal says "demote".
  const bool loses_role = c.role && *c.role != auth::kRoleAdmin;
  const bool loses_active = c.active && !*c.active;
  std::optional<store::User> before;
  auto st = store_.Transaction([&](store::Tx& tx) -> base::Status {
    auto target = store::GetUserByID(tx, id);
    if (target) {
      // Copied inside the transaction, before the write, so the audit line compares against the
      // values this very change replaced.
      before = *target;
      if (loses_role || loses_active) {
        VT_TRY(GuardLastAdmin(tx, *target, loses_role, loses_active,
                              loses_role ? "demote" : "deactivate"));
      }
    }
    return store::UpdateUser(tx, id, changes);
  });
  if (!st) return SendStoreError(w, st.error());
  auto updated = store::GetUserByID(store_, id);
  // Recorded before the sessions are revoked, because the change is already committed and must
  // leave a record even if revoking fails. If either copy of the account could not be read, a
  // plain text replaces the comparison.
  audit_.Record(r, "user_update", "user:" + id, "ok",
                before && updated
                    ? DescribeUserUpdate(*before, *updated, changes.count("password_hash") > 0)
                    : "user updated");
  // A new password must end the sessions made with the old one; when that fails the caller
  // learns it instead of a success that leaves them valid (the new password is stored).
  if (changes.count("password_hash") > 0) {
    if (auto revoked = auth_.InvalidateUserSessions(id); !revoked) {
      http::SendInternalError(w, "failed to revoke sessions", revoked.error());
      return;
    }
  }
  http::SendJSON(w, 200, updated ? store::ToJSON(updated->ToSafe()) : base::Json(nullptr));
}

void UsersPart::Delete(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  // Decided before the store is touched, so this answer comes first even when the caller is also
  // the last active administrator.
  if (module::SessionUserID(r) == id) {
    http::SendError(w, 409, "CONFLICT", "cannot delete your own account");
    return;
  }
  std::string username;
  bool found = false;
  // The user's mailboxes go with the row; the mail servers learn it after the commit.
  std::vector<store::EmailAccount> mailboxes;
  auto st = store_.Transaction([&](store::Tx& tx) -> base::Status {
    auto target = store::GetUserByID(tx, id);
    if (!target) return base::NotFound("user not found");
    found = true;
    username = target->username;
    // A deletion takes away both the role and the activity, so both flags are set and the guard
    // applies to any active administrator.
    VT_TRY(GuardLastAdmin(tx, *target, true, true, "delete"));
    VT_ASSIGN_OR_RETURN(auto all, store::ListEmailAccountsPaged(tx, "", 0, 0));
    // Collected before DeleteUser because the mailbox rows disappear with the user and could not
    // be listed afterwards.
    for (auto& a : all) {
      if (a.user_id == id) mailboxes.push_back(std::move(a));
    }
    return store::DeleteUser(tx, id);
  });
  // The account's sessions end whether or not the row could be removed.
  if (found) (void)auth_.InvalidateUserSessions(id);
  if (!st) return SendStoreError(w, st.error());
  // Reached only when the transaction succeeded, so the callback never hears of mailboxes that
  // still exist. The callback is optional, and calling an empty std::function would throw.
  if (mailboxes_gone_ && !mailboxes.empty()) mailboxes_gone_(mailboxes);
  audit_.Record(r, "user_delete", "user:" + id, "ok", "user deleted: " + username);
  base::Json data = base::Json::object();
  data["status"] = "deleted";
  http::SendJSON(w, 200, data);
}

void UsersPart::RegisterRoutes(module::RouteRegistrar& routes) {
  // The five routes share one permission and differ in chain: reads use the viewer chain, writes
  // with a body the JSON mutation chain, and DELETE, which takes no body, the plain mutation
  // chain.
  const std::string perm(kManageUsers);
  routes.Add("GET /api/v1/users", module::ChainKind::kViewer, perm,
             module::Method(this, &UsersPart::List));
  routes.Add("POST /api/v1/users", module::ChainKind::kMutationJSON, perm,
             module::Method(this, &UsersPart::Create));
  routes.Add("GET /api/v1/users/{id}", module::ChainKind::kViewer, perm,
             module::Method(this, &UsersPart::Get));
  routes.Add("PUT /api/v1/users/{id}", module::ChainKind::kMutationJSON, perm,
             module::Method(this, &UsersPart::Update));
  routes.Add("DELETE /api/v1/users/{id}", module::ChainKind::kMutation, perm,
             module::Method(this, &UsersPart::Delete));
}

}  // namespace vt::accounts
