/*
 * Stores projects and their deployments through SQL on the given Querier and turns the records
 * into JSON. Reads select a fixed column list and pass each row to a scan function that picks
 * values by position; the inserts bind in the same order, so column list, scan function and insert
 * must change together. Project updates go through a list of permitted columns, and creation fills
 * missing times and version numbers into the caller's record before inserting it.
 */
#include "store/projects.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "store/row_lists.h"

namespace vt::store {
namespace {

// ScanProject and CreateProject depend on this order: id is index 0, port 9 and last_deployed_at
// 16. A new column needs its index there, one more placeholder and a bound value at the same
// position.
constexpr std::string_view kProjectColumns =
    "id, name, slug, kind, runtime, source_type, source_ref, stack_name, domain, port, "
    "container_port, status, health_check, notes, created_at, updated_at, last_deployed_at";

// Sixteen columns, indexes 0 to 15, in the order ScanDeployment reads and CreateProjectDeployment
// binds them.
constexpr std::string_view kDeploymentColumns =
    "id, project_id, version, status, source_type, source_ref, stack_name, build_command, "
    "start_command, output_dir, port, container_port, health_check, message, created_at, "
    "completed_at";

// Leaves out id, created_at and updated_at: the first two stay as they were at creation, and the
// last is stamped by the update itself.
constexpr std::string_view kProjectUpdatable[] = {"name",        "slug",
                                                  "kind",        "runtime",
                                                  "source_type", "source_ref",
                                                  "stack_name",  "domain",
                                                  "port",        "container_port",
                                                  "status",      "health_check",
                                                  "notes",       "last_deployed_at"};

// An unknown key fails the whole update, while an empty table succeeds without writing, which
// UpdateProject has to tell apart from an id that matched nothing.
const ColumnUpdate kProjectUpdate{
    .table = "projects",
    .allowed = kProjectUpdatable,
    .unknown = ColumnUpdate::Unknown::kRefuse,
    .nothing = ColumnUpdate::Nothing::kSucceed,
    .key_column = "id",
    .stamp_column = "updated_at",
};

base::Status ScanProject(Row& r, Project* p) {
  p->id = r.Text(0);
  p->name = r.Text(1);
  p->slug = r.Text(2);
  p->kind = r.Text(3);
  p->runtime = r.Text(4);
  p->source_type = r.Text(5);
  p->source_ref = r.Text(6);
  p->stack_name = r.Text(7);
  p->domain = r.Text(8);
  p->port = r.Int(9);
  p->container_port = r.Int(10);
  p->status = r.Text(11);
  p->health_check = r.Text(12);
  p->notes = r.Text(13);
  p->created_at = r.Time(14);
  p->updated_at = r.Time(15);
  p->last_deployed_at = r.OptTime(16);
  return r.status();
}

base::Status ScanDeployment(Row& r, ProjectDeployment* d) {
  d->id = r.Text(0);
  d->project_id = r.Text(1);
  d->version = r.Int(2);
  d->status = r.Text(3);
  d->source_type = r.Text(4);
  d->source_ref = r.Text(5);
  d->stack_name = r.Text(6);
  d->build_command = r.Text(7);
  d->start_command = r.Text(8);
  d->output_dir = r.Text(9);
  d->port = r.Int(10);
  d->container_port = r.Int(11);
  d->health_check = r.Text(12);
  d->message = r.Text(13);
  d->created_at = r.Time(14);
  d->completed_at = r.OptTime(15);
  return r.status();
}

// The column name becomes part of the SQL text, so it must be a fixed name such as id or slug, as
// the callers pass; only the value is bound as a parameter.
base::Result<std::optional<Project>> GetProjectWhere(Querier& db, std::string_view column,
                                                     std::string_view value) {
  return FindRow<Project>(
      db, fmt::format("SELECT {} FROM projects WHERE {} = ?", kProjectColumns, column), {value},
      ScanProject);
}

void PutOptionalTime(nlohmann::ordered_json& j, const char* name,
                     const std::optional<base::Time>& t) {
  if (t) j[name] = base::TimeJSON(*t);
}

}  // namespace

// ordered_json keeps members in the order they are inserted, so the optional time, added last,
// ends the object when present.
nlohmann::ordered_json ToJSON(const Project& p) {
  nlohmann::ordered_json j{{"id", p.id},
                           {"name", p.name},
                           {"slug", p.slug},
                           {"kind", p.kind},
                           {"runtime", p.runtime},
                           {"source_type", p.source_type},
                           {"source_ref", p.source_ref},
                           {"stack_name", p.stack_name},
                           {"domain", p.domain},
                           {"port", p.port},
                           {"container_port", p.container_port},
                           {"status", p.status},
                           {"health_check", p.health_check},
                           {"notes", p.notes},
                           {"created_at", base::TimeJSON(p.created_at)},
                           {"updated_at", base::TimeJSON(p.updated_at)}};
  PutOptionalTime(j, "last_deployed_at", p.last_deployed_at);
  return j;
}

nlohmann::ordered_json ToJSON(const ProjectDeployment& d) {
  nlohmann::ordered_json j{{"id", d.id},
                           {"project_id", d.project_id},
                           {"version", d.version},
                           {"status", d.status},
                           {"source_type", d.source_type},
                           {"source_ref", d.source_ref},
                           {"stack_name", d.stack_name},
                           {"build_command", d.build_command},
                           {"start_command", d.start_command},
                           {"output_dir", d.output_dir},
                           {"port", d.port},
                           {"container_port", d.container_port},
                           {"health_check", d.health_check},
                           {"message", d.message},
                           {"created_at", base::TimeJSON(d.created_at)}};
  PutOptionalTime(j, "completed_at", d.completed_at);
  return j;
}

// Writes the times into the caller's record before the insert, so p keeps them even when the
// insert fails. Each time is tested on its own, so a caller may set just one of them.
base::Status CreateProject(Querier& db, Project& p) {
  const base::Time now = db.clock().Now();
  if (p.created_at.IsZero()) p.created_at = now;
  if (p.updated_at.IsZero()) p.updated_at = now;
  VT_TRY(db.Exec(fmt::format("INSERT INTO projects ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                             "?, ?, ?, ?, ?, ?, ?)",
                             kProjectColumns),
                 {p.id, p.name, p.slug, p.kind, p.runtime, p.source_type, p.source_ref,
                  p.stack_name, p.domain, p.port, p.container_port, p.status, p.health_check,
                  p.notes, p.created_at, p.updated_at, p.last_deployed_at}));
  return base::Ok();
}

base::Result<std::optional<Project>> GetProject(Querier& db, std::string_view id) {
  return GetProjectWhere(db, "id", id);
}

base::Result<std::optional<Project>> GetProjectBySlug(Querier& db, std::string_view slug) {
  return GetProjectWhere(db, "slug", slug);
}

base::Result<std::vector<Project>> ListProjectsPaged(Querier& db, int64_t offset, int64_t limit) {
  std::string sql =
      fmt::format("SELECT {} FROM projects ORDER BY updated_at DESC", kProjectColumns);
  std::vector<Value> params;
  // Extends both the SQL text and the parameter list, so it must come after the ORDER BY text is
  // complete.
  AppendPaging(sql, params, offset, limit);
  return ListRows<Project>(db, sql, params, ScanProject);
}

base::Result<int64_t> CountProjects(Querier& db) {
  return db.QueryInt("SELECT COUNT(*) FROM projects");
}

// An empty table yields 0 rows and succeeds, even for an id that does not exist; a new status for
// such an id also yields 0 rows but is reported as not found.
base::Status UpdateProject(Querier& db, std::string_view id, const ChangeTable& changes) {
  VT_ASSIGN_OR_RETURN(int64_t rows, db.UpdateColumns(kProjectUpdate, id, changes));
  // Unknown keys are refused above, so a non-empty table always wrote or matched nothing.
  if (rows == 0 && !changes.empty()) return base::NotFound("project not found");
  return base::Ok();
}

base::Status DeleteProject(Querier& db, std::string_view id) {
  // The statement names only projects; the project's deployment rows are removed by the database's
  // own rules, not by code here.
  return ExecOne(db, "DELETE FROM projects WHERE id = ?", {id}, "project not found");
}

base::Status CreateProjectDeployment(Querier& db, ProjectDeployment& d) {
  const base::Time now = db.clock().Now();
  if (d.created_at.IsZero()) d.created_at = now;
  // Version 0 asks for the next number. The lookup and the insert are two statements, so another
  // deployment may take the number in between; the database then refuses this insert as a
  // duplicate.
  if (d.version == 0) {
    VT_ASSIGN_OR_RETURN(d.version, NextProjectDeploymentVersion(db, d.project_id));
  }
  VT_TRY(db.Exec(fmt::format("INSERT INTO project_deployments ({}) VALUES (?, ?, ?, ?, ?, ?, ?, "
                             "?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             kDeploymentColumns),
                 {d.id, d.project_id, d.version, d.status, d.source_type, d.source_ref,
                  d.stack_name, d.build_command, d.start_command, d.output_dir, d.port,
                  d.container_port, d.health_check, d.message, d.created_at, d.completed_at}));
  return base::Ok();
}

base::Result<int64_t> NextProjectDeploymentVersion(Querier& db, std::string_view project_id) {
  std::optional<int64_t> max;
  // MAX over no rows still returns one row, holding NULL, so max stays empty and the answer is 1.
  // With versions 1, 2 and 7 the answer is 8: gaps are not filled.
  VT_TRY(db.QueryRow("SELECT MAX(version) FROM project_deployments WHERE project_id = ?",
                     {project_id}, [&](Row& r) -> base::Status {
                       max = r.OptInt(0);
                       return base::Ok();
                     }));
  return max ? *max + 1 : 1;
}

base::Result<std::vector<ProjectDeployment>> ListProjectDeployments(Querier& db,
                                                                    std::string_view project_id,
                                                                    int64_t limit) {
  std::string sql =
      fmt::format("SELECT {} FROM project_deployments WHERE project_id = ? ORDER BY version DESC",
                  kDeploymentColumns);
  // project_id is bound first because its placeholder precedes the one LIMIT may add; a limit of 0
  // or less adds neither text nor value.
  std::vector<Value> params{project_id};
  if (limit > 0) {
    sql += " LIMIT ?";
    params.emplace_back(limit);
  }
  return ListRows<ProjectDeployment>(db, sql, params, ScanDeployment);
}

// The row is found by id alone, with no look at its present status, so a second call overwrites
// the first outcome and completion time.
base::Status CompleteProjectDeployment(Querier& db, std::string_view id, std::string_view status,
                                       std::string_view message, base::Time completed_at) {
  return ExecOne(db,
                 "UPDATE project_deployments SET status = ?, message = ?, completed_at = ? WHERE "
                 "id = ?",
                 {status, message, completed_at, id}, "deployment not found");
}

}  // namespace vt::store
