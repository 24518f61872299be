// Service records: the stored definition of each supervised service or workload in the table
// services (what to run, where, environment and limits, last status and process id). The
// functions run one statement each on a Store or inside a Tx, from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "store/store.h"

namespace vt::store {

struct Service {
  std::string id;  // chosen by the caller
  std::string name;
  std::string domain_id;  // empty: no domain (stored as NULL)
  std::string type;
  std::string command;
  std::string working_dir;
  int64_t port = 0;
  std::string env;  // JSON object text, kept as given (column env_json)
  bool auto_restart = false;
  int64_t max_restarts = 0;
  std::string health_check;
  int64_t health_port = 0;
  std::string log_path;
  double cpu_limit = 0;
  int64_t memory_limit_mb = 0;
  std::string status;
  int64_t pid = 0;
  base::Time created_at;  // set by the store
  base::Time updated_at;  // set by the store at creation and on every update that writes
  // The user who created it ("" for rows older than the record of creators); kept by updates
  // and left out of the JSON form.
  std::string owner_id;
};

// The record as the HTTP API sends it (members in field order; "env" for env_json).
nlohmann::ordered_json ToJSON(const Service& service);

// Inserts the record with both stamps at the clock's current time; the record passed in is not
// changed. Database errors come back unchanged.
base::Status CreateService(Querier& db, const Service& service);
// A missing row fails with kNoRows.
base::Result<Service> GetService(Querier& db, std::string_view id);
// Newest first, paged by AppendPaging (limit 0: all).
base::Result<std::vector<Service>> ListServicesPaged(Querier& db, int64_t offset, int64_t limit);
base::Result<int64_t> CountServices(Querier& db);
// The services that belong to one domain.
base::Result<int64_t> CountServicesOfDomain(Querier& db, std::string_view domain_id);
// The services that the user `owner_id` created.
base::Result<int64_t> CountServicesOfOwner(Querier& db, std::string_view owner_id);

// The creator ("" for rows older than the record of creators) and working directory of every
// service that names a working directory, in no particular order.
struct ServiceDir {
  std::string owner_id;
  std::string working_dir;
};
base::Result<std::vector<ServiceDir>> ListServiceDirs(Querier& db);
// Allowed: name, domain_id ("" clears it), type, command, working_dir, port, env_json,
// auto_restart, max_restarts, health_check, health_port, log_path, cpu_limit, memory_limit_mb.
// Any other key fails with "disallowed columns: ..." and nothing is written; an empty table
// writes nothing. A write moves updated_at; an unknown id is no error.
base::Status UpdateService(Querier& db, std::string_view id, const ChangeTable& changes);
// Errors: "service not found" when no row was deleted.
base::Status DeleteService(Querier& db, std::string_view id);
// Records status and process id and moves updated_at; an unknown id is no error.
base::Status UpdateServiceStatus(Querier& db, std::string_view id, std::string_view status,
                                 int64_t pid);

}  // namespace vt::store
