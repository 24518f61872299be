// Domain records: the domains panel users own on this node, in the table domains; services,
// mailboxes and groups hang off them and go with them. Names are unique without regard to ASCII
// letter case: a create or rename that would clash is refused inside the same transaction, so
// the lookup by name is unambiguous. Functions run on a Store or inside a Tx, from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "store/store.h"

namespace vt::store {

struct Domain {
  std::string id;  // chosen by the caller
  std::string name;
  std::string type;
  std::string owner_id;  // the owning user; empty is stored as NULL, NULL reads as empty
  std::string status;
  base::Time created_at;  // stored as the caller set it
};

// {"id", "name", "type", "owner_id", "status", "created_at"}
nlohmann::ordered_json ToJSON(const Domain& d);

// The owner's mailbox allowance, for the check before a mailbox is created.
struct DomainQuotaInfo {
  std::string name;
  std::string owner_id;            // empty for a domain without an owner
  int64_t max_email_accounts = 0;  // 0 when the owner is missing or inactive
  int64_t email_accounts = 0;      // mailboxes in all domains of the same owner
};

// The error of a create or rename onto a name that another domain has in any letter case
// (code AlreadyExists): "domain name already in use: <name>".
bool IsDomainNameTaken(const base::Error& err);

// Inserts the record as given. Errors: the name clash above, or the database's (an owner_id
// naming no user is refused by the foreign key).
base::Status CreateDomain(Querier& db, const Domain& d);
// No such domain: no record and no error.
base::Result<std::optional<Domain>> GetDomain(Querier& db, std::string_view id);
// Newest first; a limit of 0 or less gives every domain.
base::Result<std::vector<Domain>> ListDomainsPaged(Querier& db, int64_t offset, int64_t limit);
base::Result<int64_t> CountDomains(Querier& db);
// Allowed: name, type, owner_id (the empty text or null clears it), status. Other keys fail
// with "disallowed columns: ..." and nothing is written; an empty table and an unknown id
// succeed without writing. A new name is checked as at creation.
base::Status UpdateDomain(Querier& db, std::string_view id, const ChangeTable& changes);
// Deletes the domain and what hangs off it. Fails with "domain not found" when none matched.
base::Status DeleteDomain(Querier& db, std::string_view id);
// An unknown id fails with "sql: no rows in result set" (and empty results).
base::Result<DomainQuotaInfo> GetDomainWithQuotaInfo(Querier& db, std::string_view id);
// The id of the domain of that name in any ASCII letter case, whatever its status; empty and no
// error when there is none.
base::Result<std::string> GetDomainIDByName(Querier& db, std::string_view name);

}  // namespace vt::store
