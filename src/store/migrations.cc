#include "store/migrations.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "store/store.h"

namespace vt::store {
namespace {

base::Status RunUpStep(Tx& tx, const Migration& m) {
  for (std::string_view sql : m.statements) {
    auto res = tx.Exec(sql);
    if (res) continue;
    if (m.tolerate_duplicate_column && base::Contains(res.error().message(), "duplicate column")) {
      continue;
    }
    return base::Wrap(res.error(), fmt::format("migration {} ({})", m.version, m.name));
  }
  return base::Ok();
}

}  // namespace

base::Result<int64_t> CurrentVersion(Querier& db) {
  auto v = db.QueryInt("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!v) return base::Wrap(v.error(), "get schema version");
  return v;
}

base::Status RunMigrations(Store& store) {
  int64_t current = 0;
  if (auto v = CurrentVersion(store)) {
    current = *v;
  } else if (!base::Contains(v.error().message(), "no such table")) {
    return std::move(v).error();
  }
  int applied = 0;
  for (const Migration& m : Migrations()) {
    if (m.version <= current) continue;
    base::Logf("[store] applying migration {}: {}", m.version, m.name);
    base::Status st = store.Transaction(
        [&](Tx& tx) -> base::Status {
          if (auto up = RunUpStep(tx, m); !up) {
            return base::Wrap(up.error(),
                              fmt::format("migration {} ({}) failed", m.version, m.name));
          }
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
