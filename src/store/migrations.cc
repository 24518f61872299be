/*
 * Brings a database's schema up to date. RunMigrations reads the highest version recorded in
 * schema_version, then walks the migration list and gives each newer entry its own transaction, in
 * which RunUpStep executes the statements and a version row is inserted after them. Because both
 * commit together, a failed migration leaves no record of itself, and the next run starts again at
 * that one.
 */
#include "store/migrations.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "store/store.h"

namespace vt::store {
namespace {

// True when `sql` is "ALTER TABLE <table> ADD COLUMN <column> ..." and the column exists.
base::Result<bool> ColumnAlreadyAdded(Tx& tx, std::string_view sql) {
  // Splits on single spaces and compares upper-case keywords, so a statement must be written in
  // just that form: "ALTER TABLE projects ADD COLUMN notes TEXT" yields projects as word 2 and
  // notes as word 5. Anything else gives false and is executed.
  const std::vector<std::string> words = base::Split(sql, ' ');
  if (words.size() < 6 || words[0] != "ALTER" || words[1] != "TABLE" || words[3] != "ADD" ||
      words[4] != "COLUMN") {
    return false;
  }
  VT_ASSIGN_OR_RETURN(int64_t n,
                      tx.QueryInt("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?",
                                  {words[2], words[5]}));
  return n > 0;
}

base::Status RunUpStep(Tx& tx, const Migration& m) {
  const std::string step = fmt::format("migration {} ({})", m.version, m.name);
  for (std::string_view sql : m.statements) {
    if (m.tolerate_duplicate_column) {
      auto added = ColumnAlreadyAdded(tx, sql);
      if (!added) return base::Wrap(added.error(), step);
      if (*added) continue;
    }
    auto res = tx.Exec(sql);
    if (!res) return base::Wrap(res.error(), step);
  }
  return base::Ok();
}

base::Result<bool> HasVersionTable(Querier& db) {
  VT_ASSIGN_OR_RETURN(
      int64_t n, db.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                             {"schema_version"}));
  return n > 0;
}

}  // namespace

base::Result<int64_t> CurrentVersion(Querier& db) {
  auto v = db.QueryInt("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!v) return base::Wrap(v.error(), "get schema version");
  return v;
}

base::Status RunMigrations(Store& store) {
  int64_t current = 0;
  VT_ASSIGN_OR_RETURN(bool has_versions, HasVersionTable(store));
  // A new database has no schema_version yet and selecting from it would fail, so current stays 0.
  if (has_versions) {
    VT_ASSIGN_OR_RETURN(current, CurrentVersion(store));
  }
  int applied = 0;
  for (const Migration& m : Migrations()) {
    // Only the maximum is compared: with version 5 recorded, a migration added later as 4 would be
    // skipped, so new ones need a higher number.
    if (m.version <= current) continue;
    base::Logf("[store] applying migration {}: {}", m.version, m.name);
    base::Status st = store.Transaction(
        [&](Tx& tx) -> base::Status {
          if (auto up = RunUpStep(tx, m); !up) {
            return base::Wrap(up.error(),
                              fmt::format("migration {} ({}) failed", m.version, m.name));
          }
          // Has to follow the statements: on a new database it is they that must create
          // schema_version.
          auto rec = tx.Exec("INSERT INTO schema_version (version, name) VALUES (?, ?)",
                             {m.version, m.name});
          if (!rec) return base::Wrap(rec.error(), fmt::format("record migration {}", m.version));
          return base::Ok();
        },
        fmt::format("begin transaction for migration {}", m.version),
        fmt::format("commit migration {}", m.version));
    VT_TRY(st);
    base::Logf("[store] migration {} applied successfully", m.version);
    ++applied;
  }
  if (applied == 0) {
    base::Logf("[store] database schema is up to date (version {})", current);
  } else {
    base::Logf("[store] applied {} migration(s), current version: {}", applied, current + applied);
  }
  return base::Ok();
}

}  // namespace vt::store
