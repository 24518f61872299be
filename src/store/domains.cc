/*
 * Stores domains and keeps their names unique without regard to ASCII letter case. Creating and
 * renaming both run CheckNameFree and then write inside one transaction; other updates skip the
 * check and go straight to the column updater. Reads share a column list and a scanner that must
 * agree in order. An empty owner in a Domain stands for NULL in the table, and both directions
 * convert it.
 */
#include "store/domains.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "store/in_tx.h"
#include "store/row_lists.h"

namespace vt::store {
namespace {

constexpr std::string_view kDomainColumns = "id, name, type, owner_id, status, created_at";
constexpr std::string_view kDomainUpdatable[] = {"name", "type", "owner_id", "status"};
constexpr std::string_view kOptionalRefs[] = {"owner_id"};
constexpr std::string_view kNameTaken = "domain name already in use: ";

// Stricter than a filter: one key outside the list refuses the whole table of changes, while an
// empty table succeeds. An empty owner_id is written as NULL, so clearing the owner does not trip
// the foreign key.
const ColumnUpdate kDomainUpdate{
    .table = "domains",
    .allowed = kDomainUpdatable,
    .unknown = ColumnUpdate::Unknown::kRefuse,
    .nothing = ColumnUpdate::Nothing::kSucceed,
    .key_column = "id",
    .null_if_empty = kOptionalRefs,
};

base::Status ScanDomain(Row& r, Domain* d) {
  d->id = r.Text(0);
  d->name = r.Text(1);
  d->type = r.Text(2);
  d->owner_id = r.OptText(3).value_or("");
  d->status = r.Text(4);
  d->created_at = r.Time(5);
  return r.status();
}

// Refuses `name` when a domain other than `self_id` has it in any ASCII letter case. Runs in
// the transaction of the write that follows, so no other writer can slip in between.
base::Status CheckNameFree(Querier& tx, const Value& name, std::string_view self_id) {
  // With "one.com" stored under d1, creating "One.com" as d2 counts one clash. Renaming d1 itself
  // to "One.com" counts none, because its own row is left out.
  VT_ASSIGN_OR_RETURN(
      int64_t clashes,
      tx.QueryInt("SELECT COUNT(*) FROM domains WHERE LOWER(name) = LOWER(?) AND id != ?",
                  {name, self_id}));
  if (clashes == 0) return base::Ok();
  // A change table can carry values that are not text; for those the message ends after the colon.
  // A null name does not get this far, since a comparison with NULL matches no row.
  const std::string shown = name.kind() == Value::Kind::kText ? name.text_value() : "";
  // The reason set here is what IsDomainNameTaken recognises; without it a caller could not tell a
  // clash from another failure.
  return base::Error(base::ErrorCode::kAlreadyExists, std::string(kNameTaken) + shown,
                     base::ErrorReason::kUniqueViolation);
}

// Searches the same list that kDomainUpdate uses, so this test and the updater agree on which keys
// are refused.
bool AllAllowed(const ChangeTable& changes) {
  return std::all_of(changes.begin(), changes.end(), [](const auto& kv) {
    return std::find(std::begin(kDomainUpdatable), std::end(kDomainUpdatable), kv.first) !=
           std::end(kDomainUpdatable);
  });
}

}  // namespace

nlohmann::ordered_json ToJSON(const Domain& d) {
  return nlohmann::ordered_json{{"id", d.id},         {"name", d.name},
                                {"type", d.type},     {"owner_id", d.owner_id},
                                {"status", d.status}, {"created_at", base::TimeJSON(d.created_at)}};
}

bool IsDomainNameTaken(const base::Error& err) { return base::IsUniqueViolation(err); }

base::Status CreateDomain(Querier& db, const Domain& d) {
  return InTransaction(db, [&](Querier& tx) -> base::Status {
    VT_TRY(CheckNameFree(tx, d.name, d.id));
    // An empty owner is bound as NULL because the foreign key would look for a user with an empty
    // id but lets NULL pass.
    VT_TRY(tx.Exec(
        "INSERT INTO domains (id, name, type, owner_id, status, created_at) VALUES (?, ?, ?, ?, "
        "?, ?)",
        {d.id, d.name, d.type, d.owner_id.empty() ? Value() : Value(d.owner_id), d.status,
         d.created_at}));
    return base::Ok();
  });
}

base::Result<std::optional<Domain>> GetDomain(Querier& db, std::string_view id) {
  return FindRow<Domain>(db, fmt::format("SELECT {} FROM domains WHERE id = ?", kDomainColumns),
                         {id}, ScanDomain);
}

base::Result<std::vector<Domain>> ListDomainsPaged(Querier& db, int64_t offset, int64_t limit) {
  std::string sql = fmt::format("SELECT {} FROM domains ORDER BY created_at DESC", kDomainColumns);
  std::vector<Value> params;
  AppendPaging(sql, params, offset, limit);
  return ListRows<Domain>(db, sql, params, ScanDomain);
}

base::Result<int64_t> CountDomains(Querier& db) {
  return db.QueryInt("SELECT COUNT(*) FROM domains");
}

base::Status UpdateDomain(Querier& db, std::string_view id, const ChangeTable& changes) {
  auto name = changes.find("name");
  // A table with both a new name and a refused key goes this way too, so the caller gets the error
  // about the columns and not one about a name clash.
  if (name == changes.end() || !AllAllowed(changes)) {
    // No rename, or a refused key that fails before anything runs.
    VT_TRY(db.UpdateColumns(kDomainUpdate, id, changes));
    return base::Ok();
  }
  return InTransaction(db, [&](Querier& tx) -> base::Status {
    VT_TRY(CheckNameFree(tx, name->second, id));
    VT_TRY(tx.UpdateColumns(kDomainUpdate, id, changes));
    return base::Ok();
  });
}

base::Status DeleteDomain(Querier& db, std::string_view id) {
  return ExecOne(db, "DELETE FROM domains WHERE id = ?", {id}, "domain not found");
}

base::Result<DomainQuotaInfo> GetDomainWithQuotaInfo(Querier& db, std::string_view id) {
  DomainQuotaInfo info;
  // The active test belongs to the join and not to WHERE: an inactive owner then gives an
  // allowance of 0 instead of hiding the domain. The count spans the owner's domains, so 3
  // mailboxes in one and 4 in another give 7 for either. Without an owner the comparison with NULL
  // matches nothing and the count is 0.
  VT_TRY(db.QueryRow(
      "SELECT d.name, d.owner_id, COALESCE(u.max_email_accounts, 0), "
      "(SELECT COUNT(*) FROM email_accounts ea JOIN domains od ON ea.domain_id = od.id "
      "WHERE od.owner_id = d.owner_id) "
      "FROM domains d LEFT JOIN users u ON d.owner_id = u.id AND u.active = 1 WHERE d.id = ?",
      {id}, [&](Row& r) -> base::Status {
        info.name = r.Text(0);
        info.owner_id = r.OptText(1).value_or("");
        info.max_email_accounts = r.Int(2);
        info.email_accounts = r.Int(3);
        return r.status();
      }));
  return info;
}

base::Result<std::string> GetDomainIDByName(Querier& db, std::string_view name) {
  VT_ASSIGN_OR_RETURN(auto id,
                      FindRow<std::string>(db,
                                           "SELECT id FROM domains WHERE LOWER(name) = LOWER(?) "
                                           "LIMIT 1",
                                           {name}, ScanFirstText));
  // No match becomes an empty id, so callers have to test for that before using the result.
  return id.value_or("");
}

}  // namespace vt::store
