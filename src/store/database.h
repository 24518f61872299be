// Managed database records: the databases the node runs for users, in the table databases
// (deleted with their owner), and DatabaseConfig, the check of a requested database before
// anything is provisioned. A record's data directory never comes from a request: the node
// derives it under its own data directory with DatabaseDataDir. Functions run on a Store or
// inside a Tx, from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "store/store.h"

namespace vt::store {

struct DatabaseRecord {
  std::string id;  // chosen by the caller
  std::string name;
  std::string type;    // one of the engines DatabaseConfig::Validate accepts
  std::string method;  // "docker" or "native"
  std::string image;
  int64_t port = 0;
  std::string admin_ui;
  std::string username;
  std::string password_hash;  // bcrypt; never sent to clients
  std::string data_dir;       // from DatabaseDataDir
  std::string owner_id;       // stored as given (the empty text names no user and is refused)
  std::string status;
  std::string container_id;
  base::Time created_at;  // stored as the caller set it
};

// A requested database as the create endpoint received it. There is no data directory member:
// the node chooses it (DatabaseDataDir).
inline constexpr std::string_view kNameRule =
    "database name may hold only letters, digits, '.', '-' and '_'";

struct DatabaseConfig {
  std::string name;
  std::string type;
  std::string method;
  std::string image;
  int64_t port = 0;
  std::string username;
  std::string password;
  std::string owner_id;

  // The first failing check, in order: name, the name's characters (kNameRule), type,
  // supported type, method, port range, user name (not needed for redis). Messages are meant
  // for the client.
  base::Status Validate() const;
};

// The directory for the data of database `id`: "<data_dir>/databases/<id>". Fails when the
// node's data directory is empty or the id is not a plain name (letters, digits, "-", "_").
base::Result<std::string> DatabaseDataDir(std::string_view data_dir, std::string_view id);

// Errors: "create database: ..." (an owner naming no user is refused by the foreign key).
base::Status CreateDatabase(Querier& db, const DatabaseRecord& r);
// Errors: "database not found", "scan database: ...".
base::Result<DatabaseRecord> GetDatabase(Querier& db, std::string_view id);
// Newest first. A limit above 100 is 100; 0 or less gives every record. Errors: "list
// databases: ...", "scan database: ...".
base::Result<std::vector<DatabaseRecord>> ListDatabasesPaged(Querier& db, int64_t offset,
                                                             int64_t limit);
// One owner's records, newest first. Errors: "list databases by owner: ...", "scan database:".
base::Result<std::vector<DatabaseRecord>> ListDatabasesByOwner(Querier& db,
                                                               std::string_view owner_id);
base::Result<int64_t> CountDatabases(Querier& db);
// Allowed: status, port, container_id, admin_ui; other keys are passed over. None of them: "no
// valid fields to update". Errors: "update database: ...". An unknown id is no error.
base::Status UpdateDatabase(Querier& db, std::string_view id, const ChangeTable& changes);
// Errors: "delete database: ...", "database not found".
base::Status DeleteDatabase(Querier& db, std::string_view id);

}  // namespace vt::store
