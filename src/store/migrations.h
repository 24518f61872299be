// The schema's numbered migrations and the runner that applies the pending ones, each in its own
// transaction together with its schema_version row. Internal to the store; Store::Open runs them
// before any other part of the node sees the file.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vt::store {

class Querier;
class Store;

struct Migration {
  int64_t version;
  std::string_view name;
  std::vector<std::string_view> statements;
  // Column additions, where an existing column ("duplicate column") counts as done.
  bool tolerate_duplicate_column = false;
};

// The migrations, in order.
const std::vector<Migration>& Migrations();

// "SELECT COALESCE(MAX(version), 0) FROM schema_version"; failure: "get schema version: ...".
base::Result<int64_t> CurrentVersion(Querier& db);
base::Status RunMigrations(Store& store);

}  // namespace vt::store
