// E-mail account (mailbox) and group records, in the tables email_accounts and email_groups.
// A mailbox is read together with its domain's name. Local parts are unique within a domain
// without regard to ASCII letter case: a create that would clash is refused inside the same
// transaction, so the lookup by address is unambiguous. Functions run on a Store or inside a Tx,
// from any thread.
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

struct EmailAccount {
  std::string id;               // chosen by the caller
  std::string domain_id;        // empty is stored as NULL, NULL reads as empty
  std::string user_id;          // the panel user who made it; empty is stored as NULL
  std::string local_part;       // kept with its letter case
  std::string password_hash;    // never written to JSON
  int64_t quota_mb = 0;         // megabytes; 0 is stored as 100
  std::string status;           // empty is stored as "active"
  base::Time created_at;        // set by the store at creation (not written back here)
  std::string email;            // reads: local part "@" domain name; empty without a domain
  std::string domain_name;      // reads: the domain's name; empty without a domain
  std::string domain_owner_id;  // reads: the domain's owner; never written to JSON
  int64_t used_mb = 0;          // never filled by the store
};

struct EmailGroup {
  std::string id;         // chosen by the caller
  std::string domain_id;  // empty is stored as NULL, NULL reads as empty
  std::string name;
  std::optional<std::vector<std::string>> members;  // unset: stored and read as JSON null
  base::Time created_at;                            // set by the store at creation
};

// Whether the mailbox may log in and receive mail: its status is "active" (or was never set).
inline bool IsActive(const EmailAccount& a) { return a.status.empty() || a.status == "active"; }

// {"id", "domain_id", "user_id", "local_part", "quota_mb", "status", "created_at", "email",
//  "domain_name", "used_mb"}: never the password hash.
nlohmann::ordered_json ToJSON(const EmailAccount& a);
// {"id", "domain_id", "name", "members" (null when unset), "created_at"}
nlohmann::ordered_json ToJSON(const EmailGroup& g);

// The error of a create whose local part another mailbox of the domain has in any letter case
// (code AlreadyExists): "local part already in use in this domain: <local part>".
bool IsLocalPartTaken(const base::Error& err);

// Fills an empty status ("active") and a quota of exactly 0 (100) in `a`, then inserts with the
// current time. Errors: the clash above, or the database's.
base::Status CreateEmailAccount(Querier& db, EmailAccount& a);
// A missing row fails with "sql: no rows in result set".
base::Result<EmailAccount> GetEmailAccount(Querier& db, std::string_view id);
// One domain's mailboxes (all for an empty id), newest first. A limit above 100 is 100; 0 or
// less gives every mailbox.
base::Result<std::vector<EmailAccount>> ListEmailAccountsPaged(Querier& db,
                                                               std::string_view domain_id,
                                                               int64_t offset, int64_t limit);
base::Result<int64_t> CountEmailAccounts(Querier& db, std::string_view domain_id);
// Allowed: quota_mb, status, password_hash; other keys are passed over. None of them: "no valid
// fields to update". An unknown id is no error.
base::Status UpdateEmailAccount(Querier& db, std::string_view id, const ChangeTable& changes);
// Fails with "email account not found" when none matched.
base::Status DeleteEmailAccount(Querier& db, std::string_view id);
// The mailbox of "local@domain", both parts without regard to ASCII letter case, split at the
// first "@"; whatever its status. Empty and no error when there is none.
base::Result<std::string> GetEmailAccountIDByEmail(Querier& db, std::string_view address);

// Stores the members as a JSON array (unset: null) with the current time. Database errors
// unchanged; "marshal members: ..." when the list cannot be encoded.
base::Status CreateEmailGroup(Querier& db, const EmailGroup& g);
// One domain's groups (all for an empty id), newest first. A member text that is null or no
// JSON array of strings leaves members unset.
base::Result<std::vector<EmailGroup>> ListEmailGroups(Querier& db, std::string_view domain_id);
// Fails with "email group not found" when none matched.
base::Status DeleteEmailGroup(Querier& db, std::string_view id);

}  // namespace vt::store
