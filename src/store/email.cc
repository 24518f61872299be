/*
 * Stores mailboxes and mail groups and turns their rows into structs and JSON. Reads of accounts
 * share one SELECT joined to the domain, whose columns ScanAccount takes by position;
 * ListEmailGroups and ScanGroup are paired in the same way. A missing domain or user is empty text
 * in the structs and NULL in the tables, converted by NullIfEmpty on the way in and by the
 * scanners on the way out. Creating an account checks for a clash and inserts within one
 * transaction, while the other writes are single calls.
 */
#include "store/email.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "store/in_tx.h"
#include "store/row_lists.h"

namespace vt::store {
namespace {

// ScanAccount reads these columns by number, so the list and the scanner must change together. The
// LEFT JOIN keeps mailboxes that have no domain.
constexpr std::string_view kAccountSelect =
    "SELECT ea.id, ea.domain_id, ea.user_id, ea.local_part, ea.password_hash, ea.quota_mb, "
    "ea.status, ea.created_at, d.name, d.owner_id FROM email_accounts ea LEFT JOIN domains d ON "
    "ea.domain_id = d.id";
// The local part and the domain are not listed, so an update does not have to repeat the clash
// check of CreateEmailAccount.
constexpr std::string_view kAccountUpdatable[] = {"quota_mb", "status", "password_hash"};
constexpr std::string_view kLocalPartTaken = "local part already in use in this domain: ";

const ColumnUpdate kAccountUpdate{
    .table = "email_accounts",
    .allowed = kAccountUpdatable,
    .unknown = ColumnUpdate::Unknown::kIgnore,
    .nothing = ColumnUpdate::Nothing::kFail,
    .key_column = "id",
};

// A foreign key lets NULL pass, while an empty string would have to match a row.
Value NullIfEmpty(const std::string& s) { return s.empty() ? Value() : Value(s); }

base::Status ScanAccount(Row& r, EmailAccount* a) {
  a->id = r.Text(0);
  a->domain_id = r.OptText(1).value_or("");
  a->user_id = r.OptText(2).value_or("");
  a->local_part = r.Text(3);
  a->password_hash = r.Text(4);
  a->quota_mb = r.Int(5);
  a->status = r.Text(6);
  a->created_at = r.Time(7);
  // The address can be built only when the join found a domain; otherwise `domain_name` and
  // `email` keep the values the struct had.
  if (auto domain = r.OptText(8)) {
    a->domain_name = *domain;
    a->email = a->local_part + "@" + *domain;
  }
  a->domain_owner_id = r.OptText(9).value_or("");
  return r.status();
}

// Text that is not JSON, not an array, or holds anything but strings gives nullopt; there is no
// partial list. "[]" gives an empty list, which is a different result, and "null" gives nullopt.
std::optional<std::vector<std::string>> DecodeMembers(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<std::string> members;
  for (const auto& m : *j) {
    if (!m.is_string()) return std::nullopt;
    members.push_back(m.get<std::string>());
  }
  return members;
}

base::Status ScanGroup(Row& r, EmailGroup* g) {
  g->id = r.Text(0);
  g->domain_id = r.OptText(1).value_or("");
  g->name = r.Text(2);
  // Member text that cannot be decoded does not fail the row: the group is still returned, without
  // a member list.
  if (auto text = r.OptText(3)) g->members = DecodeMembers(*text);
  g->created_at = r.Time(4);
  return r.status();
}

}  // namespace

// The password hash and the domain's owner are left out on purpose of the output. `used_mb` is not
// read from the table by ScanAccount, so a caller that wants a real figure has to set it first.
nlohmann::ordered_json ToJSON(const EmailAccount& a) {
  return nlohmann::ordered_json{{"id", a.id},
                                {"domain_id", a.domain_id},
                                {"user_id", a.user_id},
                                {"local_part", a.local_part},
                                {"quota_mb", a.quota_mb},
                                {"status", a.status},
                                {"created_at", base::TimeJSON(a.created_at)},
                                {"email", a.email},
                                {"domain_name", a.domain_name},
                                {"used_mb", a.used_mb}};
}

nlohmann::ordered_json ToJSON(const EmailGroup& g) {
  // A missing list is written as null and an empty one as [], so the reader can tell them apart.
  nlohmann::ordered_json members = nullptr;
  if (g.members) members = *g.members;
  return nlohmann::ordered_json{{"id", g.id},
                                {"domain_id", g.domain_id},
                                {"name", g.name},
                                {"members", std::move(members)},
                                {"created_at", base::TimeJSON(g.created_at)}};
}

// Matches the error built in CreateEmailAccount, which carries the unique-violation reason, as
// well as one raised by the database.
bool IsLocalPartTaken(const base::Error& err) { return base::IsUniqueViolation(err); }

// The account is taken by reference because the defaults are written back to the caller. A quota
// of 0 counts as not given and becomes 100, so an account cannot be created with 0. The creation
// time goes only into the row, not into `a`.
base::Status CreateEmailAccount(Querier& db, EmailAccount& a) {
  if (a.status.empty()) a.status = "active";
  if (a.quota_mb == 0) a.quota_mb = 100;
  const base::Time now = db.clock().Now();
  return InTransaction(db, [&](Querier& tx) -> base::Status {
    // Mailboxes without a domain have no address to clash on.
    if (!a.domain_id.empty()) {
      // The count and the insert share the transaction, because a local part that is free at the
      // check must still be free at the insert. "Info" clashes with "info" in the same domain but
      // not with one in another.
      VT_ASSIGN_OR_RETURN(int64_t clashes,
                          tx.QueryInt("SELECT COUNT(*) FROM email_accounts WHERE domain_id = ? "
                                      "AND LOWER(local_part) = LOWER(?)",
                                      {a.domain_id, a.local_part}));
      if (clashes > 0) {
        return base::Error(base::ErrorCode::kAlreadyExists,
                           std::string(kLocalPartTaken) + a.local_part,
                           base::ErrorReason::kUniqueViolation);
      }
    }
    VT_TRY(
        tx.Exec("INSERT INTO email_accounts (id, domain_id, user_id, local_part, password_hash, "
                "quota_mb, status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                {a.id, NullIfEmpty(a.domain_id), NullIfEmpty(a.user_id), a.local_part,
                 a.password_hash, a.quota_mb, a.status, now}));
    return base::Ok();
  });
}

base::Result<EmailAccount> GetEmailAccount(Querier& db, std::string_view id) {
  EmailAccount a;
  VT_TRY(db.QueryRow(fmt::format("{} WHERE ea.id = ?", kAccountSelect), {id},
                     [&](Row& r) { return ScanAccount(r, &a); }));
  return a;
}

base::Result<std::vector<EmailAccount>> ListEmailAccountsPaged(Querier& db,
                                                               std::string_view domain_id,
                                                               int64_t offset, int64_t limit) {
  // Only the upper end is capped here; zero or a negative limit goes on to AppendPaging unchanged.
  limit = std::min(limit, kMaxListLimit);
  std::string sql(kAccountSelect);
  std::vector<Value> params;
  // An empty `domain_id` asks for the accounts of all domains, not for those without one.
  if (!domain_id.empty()) {
    sql += " WHERE ea.domain_id = ?";
    params.emplace_back(domain_id);
  }
  sql += " ORDER BY ea.created_at DESC";
  AppendPaging(sql, params, offset, limit);
  return ListRows<EmailAccount>(db, sql, params, ScanAccount);
}

base::Result<int64_t> CountEmailAccounts(Querier& db, std::string_view domain_id) {
  // Empty means the same here as in the list, so a count and its pages agree.
  if (domain_id.empty()) return db.QueryInt("SELECT COUNT(*) FROM email_accounts");
  return db.QueryInt("SELECT COUNT(*) FROM email_accounts WHERE domain_id = ?", {domain_id});
}

base::Status UpdateEmailAccount(Querier& db, std::string_view id, const ChangeTable& changes) {
  VT_TRY(db.UpdateColumns(kAccountUpdate, id, changes));
  return base::Ok();
}

base::Status DeleteEmailAccount(Querier& db, std::string_view id) {
  return ExecOne(db, "DELETE FROM email_accounts WHERE id = ?", {id}, "email account not found");
}

base::Result<std::string> GetEmailAccountIDByEmail(Querier& db, std::string_view address) {
  // SQLite's LOWER folds ASCII letters only; the split parts are folded the same way.
  std::string_view local = address;
  std::string_view domain;
  if (const size_t at = address.find('@'); at != std::string_view::npos) {
    local = address.substr(0, at);
    domain = address.substr(at + 1);
  }
  // The inner join leaves out mailboxes without a domain, as they have no address to be found by.
  VT_ASSIGN_OR_RETURN(
      auto id, FindRow<std::string>(
                   db,
                   "SELECT ea.id FROM email_accounts ea JOIN domains d ON ea.domain_id = d.id "
                   "WHERE LOWER(ea.local_part) = LOWER(?) AND LOWER(d.name) = LOWER(?) LIMIT 1",
                   {base::AsciiLower(local), base::AsciiLower(domain)}, ScanFirstText));
  // An unknown address is a success with an empty id, not an error.
  return id.value_or("");
}

base::Status CreateEmailGroup(Querier& db, const EmailGroup& g) {
  // A missing list is stored as the JSON text null, which DecodeMembers turns back into nullopt,
  // so the difference from an empty list survives the database.
  nlohmann::ordered_json members = nullptr;
  if (g.members) members = *g.members;
  auto text = base::WriteJSON(members);
  if (!text) return base::Wrap(text.error(), "marshal members");
  // The time comes from the store's clock; a `created_at` set in `g` is not used.
  VT_TRY(db.Exec(
      "INSERT INTO email_groups (id, domain_id, name, members_json, created_at) VALUES (?, ?, "
      "?, ?, ?)",
      {g.id, NullIfEmpty(g.domain_id), g.name, *text, db.clock().Now()}));
  return base::Ok();
}

base::Result<std::vector<EmailGroup>> ListEmailGroups(Querier& db, std::string_view domain_id) {
  // ScanGroup depends on this column order.
  std::string sql = "SELECT id, domain_id, name, members_json, created_at FROM email_groups";
  std::vector<Value> params;
  if (!domain_id.empty()) {
    sql += " WHERE domain_id = ?";
    params.emplace_back(domain_id);
  }
  sql += " ORDER BY created_at DESC";
  return ListRows<EmailGroup>(db, sql, params, ScanGroup);
}

base::Status DeleteEmailGroup(Querier& db, std::string_view id) {
  return ExecOne(db, "DELETE FROM email_groups WHERE id = ?", {id}, "email group not found");
}

}  // namespace vt::store
