// Project and deployment records: hosted projects in the table projects and their numbered
// deployment attempts in project_deployments (deleted with their project). The functions run on
// a Store or inside a Tx, from any thread; none takes a lock. Two deployments of one project
// opened at the same moment may draw the same version, so callers open them one at a time.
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

struct Project {
  std::string id;  // chosen by the caller
  std::string name;
  std::string slug;  // unique among projects
  std::string kind;
  std::string runtime;
  std::string source_type;
  std::string source_ref;
  std::string stack_name;
  std::string domain;
  int64_t port = 0;  // host port
  int64_t container_port = 0;
  std::string status;
  std::string health_check;
  std::string notes;
  base::Time created_at;  // zero: set by CreateProject from the clock
  base::Time updated_at;  // zero: set by CreateProject from the clock
  std::optional<base::Time> last_deployed_at;
};

struct ProjectDeployment {
  std::string id;  // chosen by the caller
  std::string project_id;
  int64_t version = 0;  // 1, 2, 3 ... per project; 0: the next one, chosen at creation
  std::string status;
  std::string source_type;
  std::string source_ref;
  std::string stack_name;
  std::string build_command;
  std::string start_command;
  std::string output_dir;
  int64_t port = 0;
  int64_t container_port = 0;
  std::string health_check;
  std::string message;
  base::Time created_at;  // zero: set by CreateProjectDeployment from the clock
  std::optional<base::Time> completed_at;
};

// Members under their JSON names; an absent last_deployed_at / completed_at is left out.
nlohmann::ordered_json ToJSON(const Project& p);
nlohmann::ordered_json ToJSON(const ProjectDeployment& d);

// Fills zero created_at and updated_at in `p` with one clock reading, then inserts every column.
// Database errors unchanged (a taken slug holds "UNIQUE").
base::Status CreateProject(Querier& db, Project& p);
// No such project: no record and no error.
base::Result<std::optional<Project>> GetProject(Querier& db, std::string_view id);
base::Result<std::optional<Project>> GetProjectBySlug(Querier& db, std::string_view slug);
// Most recently updated first; a limit of 0 or less gives every project.
base::Result<std::vector<Project>> ListProjectsPaged(Querier& db, int64_t offset, int64_t limit);
base::Result<int64_t> CountProjects(Querier& db);
// Allowed: name, slug, kind, runtime, source_type, source_ref, stack_name, domain, port,
// container_port, status, health_check, notes, last_deployed_at (times as base::Time values).
// Other keys fail with "disallowed columns: ..." and nothing is written. A write also stamps
// updated_at; an empty table writes nothing. An unknown id fails with "project not found".
base::Status UpdateProject(Querier& db, std::string_view id, const ChangeTable& changes);
// Deletes the project and its deployments. Fails with "project not found" when none matched.
base::Status DeleteProject(Querier& db, std::string_view id);

// Fills a zero created_at from the clock and a zero version with the next one, then inserts.
// Database errors unchanged (a used version or an unknown project is refused).
base::Status CreateProjectDeployment(Querier& db, ProjectDeployment& d);
// One more than the project's largest version; 1 when it has none.
base::Result<int64_t> NextProjectDeploymentVersion(Querier& db, std::string_view project_id);
// Newest version first; a limit of 0 or less gives all of them.
base::Result<std::vector<ProjectDeployment>> ListProjectDeployments(Querier& db,
                                                                    std::string_view project_id,
                                                                    int64_t limit);
// Sets status, message and completed_at. Fails with "deployment not found" when none matched.
base::Status CompleteProjectDeployment(Querier& db, std::string_view id, std::string_view status,
                                       std::string_view message, base::Time completed_at);

}  // namespace vt::store
