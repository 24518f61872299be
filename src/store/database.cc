/*
 * Moves DatabaseRecord values into and out of the databases table, and checks a requested database
 * and its data path before a record exists. The reads share one column list and one row scanner,
 * so the list, the scanner's indexes and the insert's arguments have to keep the same order. The
 * two checks are pure functions of their input; the rest work through the Querier they are handed
 * and open no transaction of their own. Get and delete turn a missing row into NotFound.
 */
#include "store/database.h"

#include <fmt/format.h>

#include <algorithm>

namespace vt::store {
namespace {

// Position matters: ScanDatabase reads these fourteen columns by index and CreateDatabase binds
// fourteen values in this order. A new column needs a change in all three places and one more
// placeholder in the insert.
constexpr std::string_view kDatabaseColumns =
    "id, name, type, method, image, port, admin_ui, username, password_hash, data_dir, "
    "owner_id, status, container_id, created_at";
// Owner, password hash and data_dir are left out, so no change table can reach them through
// UpdateDatabase.
constexpr std::string_view kDatabaseUpdatable[] = {"status", "port", "container_id", "admin_ui"};
constexpr std::string_view kEngines[] = {"postgresql", "mysql", "mariadb", "redis", "mongodb"};

// A key outside the allowed list is skipped, and the update fails if nothing is left. So {name}
// alone is an error, while {status, name} writes status and drops name.
const ColumnUpdate kDatabaseUpdate{
    .table = "databases",
    .allowed = kDatabaseUpdatable,
    .unknown = ColumnUpdate::Unknown::kIgnore,
    .nothing = ColumnUpdate::Nothing::kFail,
    .key_column = "id",
    .db_error_step = "update database",
};

// Reads are not checked one by one; the row's status at the end tells whether one of them failed.
// On failure `d` may be partly filled and must not be used.
base::Status ScanDatabase(Row& r, DatabaseRecord* d) {
  d->id = r.Text(0);
  d->name = r.Text(1);
  d->type = r.Text(2);
  d->method = r.Text(3);
  d->image = r.Text(4);
  d->port = r.Int(5);
  d->admin_ui = r.Text(6);
  d->username = r.Text(7);
  d->password_hash = r.Text(8);
  d->data_dir = r.Text(9);
  d->owner_id = r.OptText(10).value_or("");
  d->status = r.Text(11);
  d->container_id = r.Text(12);
  d->created_at = r.Time(13);
  return r.status();
}

// Reads every row; the query's own failure is wrapped with `step`, a row that cannot be read
// with "scan database", and a failure while stepping is returned as it is.
base::Result<std::vector<DatabaseRecord>> ScanDatabases(Querier& db, const std::string& sql,
                                                        const std::vector<Value>& params,
                                                        std::string_view step) {
  auto stmt = db.Prepare(sql);
  if (!stmt) return base::Wrap(stmt.error(), step);
  if (auto st = stmt->BindAll(params); !st) return base::Wrap(st.error(), step);
  std::vector<DatabaseRecord> out;
  // SQLite begins running the query in the first step, so an error there counts as the query's own
  // and gets `step`. Once a row has been read, the flag is off and a stepping error goes back
  // bare.
  bool first = true;
  while (true) {
    auto more = stmt->Step();
    if (!more) return first ? base::Wrap(more.error(), step) : std::move(more).error();
    first = false;
    if (!*more) return out;
    DatabaseRecord d;
    // Returning here drops the rows gathered so far: a caller gets the whole list or an error, not
    // a part of it.
    if (auto st = ScanDatabase(stmt->row(), &d); !st)
      return base::Wrap(st.error(), "scan database");
    out.push_back(std::move(d));
  }
}

// Dots and slashes are refused, so neither ".." nor "a/b" can pass as one path element.
bool IsPlainName(std::string_view s) {
  return !s.empty() && s.size() <= 128 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

}  // namespace

base::Status DatabaseConfig::Validate() const {
  if (name.empty()) return base::InvalidArgument("database name is required");
  // The name becomes part of the engine's name for the database's workload, which takes no
  // blank or other punctuation: refuse it here as the client's error, before anything is made.
  if (!std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
      })) {
    return base::InvalidArgument(std::string(kNameRule));
  }
  if (type.empty()) return base::InvalidArgument("database type is required");
  // The match is exact, so "Redis" is refused. The message below spells the engines out by hand
  // and has to follow kEngines.
  if (std::find(std::begin(kEngines), std::end(kEngines), type) == std::end(kEngines)) {
    return base::InvalidArgument(fmt::format(
        "unsupported database type: {} (supported: postgresql, mysql, mariadb, redis, mongodb)",
        type));
  }
  if (method != "docker" && method != "native") {
    return base::InvalidArgument("method must be 'docker' or 'native'");
  }
  if (port < 1 || port > 65535) return base::InvalidArgument("port must be between 1 and 65535");
  // Redis leaves here, so a check added further down would not apply to it.
  if (type == "redis") return base::Ok();
  if (username.empty()) {
    return base::InvalidArgument(fmt::format("username is required for {} databases", type));
  }
  return base::Ok();
}

// Trailing slashes go first, but a lone "/" is kept by the size test. With id "ab", "/data//"
// becomes "/data" and gives "/data/databases/ab", while "/" gives "/databases/ab" without a
// doubled slash.
base::Result<std::string> DatabaseDataDir(std::string_view data_dir, std::string_view id) {
  while (data_dir.size() > 1 && data_dir.back() == '/') data_dir.remove_suffix(1);
  if (data_dir.empty()) return base::FailedPrecondition("no data directory is configured");
  if (!IsPlainName(id)) return base::InvalidArgument("database id is not a plain name");
  return fmt::format("{}{}databases/{}", data_dir, data_dir == "/" ? "" : "/", id);
}

base::Status CreateDatabase(Querier& db, const DatabaseRecord& r) {
  auto res = db.Exec(
      fmt::format("INSERT INTO databases ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  kDatabaseColumns),
      {r.id, r.name, r.type, r.method, r.image, r.port, r.admin_ui, r.username, r.password_hash,
       r.data_dir, r.owner_id, r.status, r.container_id, r.created_at});
  if (!res) return base::Wrap(res.error(), "create database");
  return base::Ok();
}

base::Result<DatabaseRecord> GetDatabase(Querier& db, std::string_view id) {
  DatabaseRecord d;
  auto st = db.QueryRow(fmt::format("SELECT {} FROM databases WHERE id = ?", kDatabaseColumns),
                        {id}, [&](Row& r) { return ScanDatabase(r, &d); });
  if (!st) {
    if (IsNoRows(st.error())) return base::NotFound("database not found");
    return base::Wrap(st.error(), "scan database");
  }
  return d;
}

base::Result<std::vector<DatabaseRecord>> ListDatabasesPaged(Querier& db, int64_t offset,
                                                             int64_t limit) {
  std::string sql =
      fmt::format("SELECT {} FROM databases ORDER BY created_at DESC", kDatabaseColumns);
  std::vector<Value> params;
  // The cap touches large limits only: 500 becomes 100, while 0 stays 0 and so still asks for
  // every record.
  AppendPaging(sql, params, offset, std::min(limit, kMaxListLimit));
  return ScanDatabases(db, sql, params, "list databases");
}

base::Result<std::vector<DatabaseRecord>> ListDatabasesByOwner(Querier& db,
                                                               std::string_view owner_id) {
  return ScanDatabases(
      db,
      fmt::format("SELECT {} FROM databases WHERE owner_id = ? ORDER BY created_at DESC",
                  kDatabaseColumns),
      {owner_id}, "list databases by owner");
}

base::Result<int64_t> CountDatabases(Querier& db) {
  return db.QueryInt("SELECT COUNT(*) FROM databases");
}

base::Status UpdateDatabase(Querier& db, std::string_view id, const ChangeTable& changes) {
  VT_TRY(db.UpdateColumns(kDatabaseUpdate, id, changes));
  return base::Ok();
}

base::Status DeleteDatabase(Querier& db, std::string_view id) {
  auto res = db.Exec("DELETE FROM databases WHERE id = ?", {id});
  if (!res) return base::Wrap(res.error(), "delete database");
  // A delete that matches nothing succeeds in SQL, so the row count is what reveals an unknown id.
  if (res->rows_affected == 0) return base::NotFound("database not found");
  return base::Ok();
}

}  // namespace vt::store
