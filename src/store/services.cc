/*
 * Maps service records to and from rows of the table services and runs the statements that create,
 * read, count, change and delete them. One column list serves the insert and the full-record
 * selects, so the bound values and the row scanner both follow its order by position. Partial
 * updates go through a separate rule table that names the columns a caller may change, while
 * status and process id have their own statement. No state is kept here; the time for the stamps
 * comes from the Querier's clock.
 */
#include "store/services.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace vt::store {
namespace {

// The order is a contract: ScanServiceRow reads by index and CreateService binds its twenty values
// in the same order. For example, port is item 6 counting from 0 and is read by r.Int(6). A new
// column needs a change in both functions and one more placeholder in the insert.
constexpr std::string_view kServiceColumns =
    "id, name, domain_id, type, command, working_dir, port, env_json, auto_restart, "
    "max_restarts, health_check, health_port, log_path, cpu_limit, memory_limit_mb, status, pid, "
    "created_at, updated_at, owner_id";

// These are column names, so the environment is env_json here and not env as in the JSON form. id,
// status, pid, owner_id and the two stamps are absent, so a caller's change table cannot set them.
constexpr std::string_view kServiceUpdatable[] = {
    "name",        "domain_id", "type",         "command",        "working_dir",
    "port",        "env_json",  "auto_restart", "max_restarts",   "health_check",
    "health_port", "log_path",  "cpu_limit",    "memory_limit_mb"};
// Empty text would be checked as a foreign key and match no domain, while NULL is exempt from that
// check.
constexpr std::string_view kServiceOptionalRefs[] = {"domain_id"};

// SQL cannot bind column names as parameters, so only keys from the array above are let through,
// and a single other key refuses the whole update.
const ColumnUpdate kServiceUpdate{
    .table = "services",
    .allowed = kServiceUpdatable,
    .unknown = ColumnUpdate::Unknown::kRefuse,
    .nothing = ColumnUpdate::Nothing::kSucceed,
    .key_column = "id",
    .null_if_empty = kServiceOptionalRefs,
    .stamp_column = "updated_at",
};

// NULL in a text column (only an update with null writes one) reads as empty text, so such a
// row stays readable and listable.
std::string TextOrEmpty(Row& r, int col) { return r.OptText(col).value_or(""); }

// Fills the record by position in kServiceColumns. The getters return plain values, so the status
// returned at the end is what tells the query whether the reads worked.
base::Status ScanServiceRow(Row& r, Service* s) {
  s->id = r.Text(0);
  s->name = TextOrEmpty(r, 1);
  s->domain_id = TextOrEmpty(r, 2);
  s->type = TextOrEmpty(r, 3);
  s->command = TextOrEmpty(r, 4);
  s->working_dir = TextOrEmpty(r, 5);
  s->port = r.Int(6);
  s->env = TextOrEmpty(r, 7);
  // SQLite has no boolean type and an update can store another number, so a stored 2 reads as
  // false.
  s->auto_restart = r.Int(8) == 1;
  s->max_restarts = r.Int(9);
  s->health_check = TextOrEmpty(r, 10);
  s->health_port = r.Int(11);
  s->log_path = TextOrEmpty(r, 12);
  s->cpu_limit = r.Double(13);
  s->memory_limit_mb = r.Int(14);
  s->status = TextOrEmpty(r, 15);
  s->pid = r.Int(16);
  s->created_at = r.Time(17);
  s->updated_at = r.Time(18);
  s->owner_id = TextOrEmpty(r, 19);
  return r.status();
}

}  // namespace

// The ordered type keeps members as listed here, where nlohmann's default type would sort them by
// name. Each inner pair starts with a string, which makes the library build an object and not an
// array. env goes out as a string holding JSON text, not as a nested object.
nlohmann::ordered_json ToJSON(const Service& s) {
  return nlohmann::ordered_json{{"id", s.id},
                                {"name", s.name},
                                {"domain_id", s.domain_id},
                                {"type", s.type},
                                {"command", s.command},
                                {"working_dir", s.working_dir},
                                {"port", s.port},
                                {"env", s.env},
                                {"auto_restart", s.auto_restart},
                                {"max_restarts", s.max_restarts},
                                {"health_check", s.health_check},
                                {"health_port", s.health_port},
                                {"log_path", s.log_path},
                                {"cpu_limit", s.cpu_limit},
                                {"memory_limit_mb", s.memory_limit_mb},
                                {"status", s.status},
                                {"pid", s.pid},
                                {"created_at", base::TimeJSON(s.created_at)},
                                {"updated_at", base::TimeJSON(s.updated_at)}};
}

base::Status CreateService(Querier& db, const Service& s) {
  // One clock reading serves both stamps, so they are equal until a later write; the stamps in s
  // are ignored.
  const base::Time now = db.clock().Now();
  // The same rule as null_if_empty in kServiceUpdate, applied by hand because the insert does not
  // go through UpdateColumns.
  const Value domain = s.domain_id.empty() ? Value() : Value(s.domain_id);
  auto res = db.Exec(
      fmt::format("INSERT INTO services ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                  "?, ?, ?, ?, ?, ?)",
                  kServiceColumns),
      {s.id,
       s.name,
       domain,
       s.type,
       s.command,
       s.working_dir,
       s.port,
       s.env,
       BoolToInt(s.auto_restart),
       s.max_restarts,
       s.health_check,
       s.health_port,
       s.log_path,
       s.cpu_limit,
       s.memory_limit_mb,
       s.status,
       s.pid,
       now,
       now,
       s.owner_id});
  if (!res) return std::move(res).error();
  return base::Ok();
}

base::Result<Service> GetService(Querier& db, std::string_view id) {
  Service s;
  // The callback fills s while the query runs. On an error, including a missing row, VT_TRY
  // returns first and the half-filled record never reaches the caller.
  VT_TRY(db.QueryRow(fmt::format("SELECT {} FROM services WHERE id = ?", kServiceColumns), {id},
                     [&](Row& r) { return ScanServiceRow(r, &s); }));
  return s;
}

base::Result<std::vector<Service>> ListServicesPaged(Querier& db, int64_t offset, int64_t limit) {
  std::string sql =
      fmt::format("SELECT {} FROM services ORDER BY created_at DESC", kServiceColumns);
  std::vector<Value> params;
  // This extends both the SQL text and the parameters, so it must come after ORDER BY and before
  // the query. With limit 0 the offset has no effect either: offset 5 on three rows still lists
  // all three.
  AppendPaging(sql, params, offset, limit);
  std::vector<Service> out;
  VT_TRY(db.Query(sql, params, [&](Row& r) -> base::Status {
    Service s;
    // A row that cannot be read returns its error from the callback and is not added to the list.
    VT_TRY(ScanServiceRow(r, &s));
    out.push_back(std::move(s));
    return base::Ok();
  }));
  return out;
}

base::Result<int64_t> CountServices(Querier& db) {
  return db.QueryInt("SELECT COUNT(*) FROM services");
}

// COUNT yields a row even when nothing matches, so an unknown domain gives 0 and not kNoRows.
base::Result<int64_t> CountServicesOfDomain(Querier& db, std::string_view domain_id) {
  return db.QueryInt("SELECT COUNT(*) FROM services WHERE domain_id = ?", {domain_id});
}

base::Result<int64_t> CountServicesOfOwner(Querier& db, std::string_view owner_id) {
  return db.QueryInt("SELECT COUNT(*) FROM services WHERE owner_id = ?", {owner_id});
}

base::Result<std::vector<ServiceDir>> ListServiceDirs(Querier& db) {
  std::vector<ServiceDir> out;
  // An update with null can leave NULL in working_dir, and COALESCE lets one test drop both NULL
  // and empty text. For owner_id it turns NULL into the empty text that r.Text reads.
  VT_TRY(
      db.Query("SELECT COALESCE(owner_id, ''), working_dir FROM services "
               "WHERE COALESCE(working_dir, '') != ''",
               {}, [&](Row& r) {
                 out.push_back({r.Text(0), r.Text(1)});
                 return r.status();
               }));
  return out;
}

base::Status UpdateService(Querier& db, std::string_view id, const ChangeTable& changes) {
  VT_TRY(db.UpdateColumns(kServiceUpdate, id, changes));
  return base::Ok();
}

base::Status DeleteService(Querier& db, std::string_view id) {
  VT_ASSIGN_OR_RETURN(ExecResult res, db.Exec("DELETE FROM services WHERE id = ?", {id}));
  // A DELETE that matches nothing still succeeds in SQL, so the row count is the only sign of an
  // unknown id.
  if (res.rows_affected == 0) return base::NotFound("service not found");
  return base::Ok();
}

base::Status UpdateServiceStatus(Querier& db, std::string_view id, std::string_view status,
                                 int64_t pid) {
  // These columns are outside kServiceUpdate, so the stamp has to be set here by hand. One
  // statement changes status and pid together, so no reader sees a new status beside an old
  // process id.
  VT_TRY(db.Exec("UPDATE services SET status = ?, pid = ?, updated_at = ? WHERE id = ?",
                 {status, pid, db.clock().Now(), id}));
  return base::Ok();
}

}  // namespace vt::store
