/*
 * Translates HTTP requests into calls on the store, the workspace preparation and the deployer,
 * and turns the results into JSON. Helpers such as ReadBody and Load send the error reply
 * themselves and return nothing, so a caller that gets no value must return without writing again.
 * A change is decoded, merged into a project by ProjectFromRequest, stored, and then recorded in
 * the audit log. Replies that follow an update or a deployment are built from a fresh read of the
 * row, since the copy in hand may be out of date.
 */
#include "projects/handlers.h"

#include <nlohmann/json.hpp>

#include "crypto/id.h"
#include "http/error_reply.h"
#include "http/pagination.h"
#include "http/send.h"

namespace vt::projects {
namespace {

void BadRequest(http::ResponseWriter& w, std::string_view message) {
  http::SendError(w, 400, "BAD_REQUEST", message);
}

// The request body of create and update; nothing after answering 400.
std::optional<ProjectRequest> ReadBody(http::ResponseWriter& w, const http::Request& r) {
  // A failed body read and a decoding error lead to the same reply; the decoder's own message is
  // not passed on.
  if (r.body_status) {
    auto req = DecodeProjectRequest(r.body);
    if (req) return std::move(*req);
  }
  BadRequest(w, "invalid JSON");
  return std::nullopt;
}

// The returned function refers to `w` without owning it, so it must not be called after the
// handler has returned.
std::function<bool()> ClientGone(const http::ResponseWriter& w) {
  return [&w] { return w.ClientGone(); };
}

// A missing row becomes an explicit null, so the "deployment" key is present either way.
base::Json RowJSON(const std::optional<store::ProjectDeployment>& row) {
  return row ? base::Json(store::ToJSON(*row)) : base::Json(nullptr);
}

}  // namespace

Handler::Handler(store::Querier& db, ConfigSource cfg, Deployer& deployer, module::AuditSink& audit)
    : db_(db), cfg_(std::move(cfg)), deployer_(deployer), audit_(audit) {}

std::optional<store::Project> Handler::Load(http::ResponseWriter& w, const http::Request& r) {
  auto p = store::GetProject(db_, r.PathValue("id"));
  // The result has two layers: a failed query gives 500, while a query that worked but found
  // nothing gives 404.
  if (!p) {
    http::SendInternalError(w, "failed to retrieve project", p.error());
    return std::nullopt;
  }
  if (!p->has_value()) {
    http::SendError(w, 404, "NOT_FOUND", "project not found");
    return std::nullopt;
  }
  return std::move(**p);
}

void Handler::HandleList(http::ResponseWriter& w, http::Request& r) {
  const http::Pagination page = http::ParsePagination(r);
  auto items = store::ListProjectsPaged(db_, page.Offset(), page.per_page);
  if (!items) {
    http::SendInternalError(w, "failed to list projects", items.error());
    return;
  }
  // Runs before anything is sent, so a failure here can still be answered with 500.
  auto total = store::CountProjects(db_);
  if (!total) {
    http::SendInternalError(w, "failed to count projects", total.error());
    return;
  }
  base::Json list = base::Json::array();
  for (const store::Project& p : *items) list.push_back(store::ToJSON(p));
  http::SendJSON(w, 200,
                 base::Json{{"items", std::move(list)},
                            {"total", *total},
                            {"page", page.page},
                            {"per_page", page.per_page}});
}

// The order matters: the slug is needed for the workspace, the workspace is made before the row is
// stored, and the row must exist before a deployment can refer to it. Once it is stored the reply
// is 201 even if the deployment fails; that failure is reported in "deployment_error".
void Handler::HandleCreate(http::ResponseWriter& w, http::Request& r) {
  std::optional<ProjectRequest> req = ReadBody(w, r);
  if (!req) return;
  auto built = ProjectFromRequest(*req, nullptr);
  if (!built) {
    BadRequest(w, built.error().message());
    return;
  }
  store::Project project = std::move(*built);
  auto id = crypto::GenerateID();
  if (!id) {
    http::SendInternalError(w, "failed to generate project ID", id.error());
    return;
  }
  project.id = std::move(*id);
  auto slug = UniqueProjectSlug(db_, SlugifyProjectName(project.name));
  if (!slug) {
    http::SendInternalError(w, "failed to allocate project slug", slug.error());
    return;
  }
  project.slug = std::move(*slug);
  // Holding the shared pointer keeps this config alive for the whole call, even if the source
  // hands out a newer one meanwhile.
  const std::shared_ptr<const config::Config> cfg = cfg_();
  // Done before the insert, so a failure here leaves no project row behind.
  auto iso = PrepareProjectIsolation(cfg.get(), &project);
  if (!iso) {
    http::SendStepFailure(w, "failed to prepare project isolation", iso.error());
    return;
  }
  if (base::Status st = store::CreateProject(db_, project); !st) {
    // The store's text is the engine's (constraint and column names): it goes to the log.
    http::SendInternalError(w, "failed to create project", st.error());
    return;
  }
  audit_.Record(r, "project_create", "project:" + project.id, "ok",
                "project created: " + project.name);

  DeployOutcome deployed;
  if (req->deploy_now) {
    deployed = deployer_.Deploy(r, &project, *req, ClientGone(w));
    // A deployment changes the stored status, port and stack name. If this read fails, the earlier
    // copy is sent instead of an error, because the project does exist.
    if (auto again = store::GetProject(db_, project.id); again && again->has_value()) {
      project = std::move(**again);
    }
  }
  http::SendJSON(w, 201,
                 base::Json{{"project", store::ToJSON(project)},
                            {"deployment", RowJSON(deployed.row)},
                            {"deployment_error",
                             deployed.status ? std::string() : deployed.status.error().message()},
                            {"isolation", ToJSON(*iso)}});
}

void Handler::HandleGet(http::ResponseWriter& w, http::Request& r) {
  std::optional<store::Project> project = Load(w, r);
  if (!project) return;
  auto rows = store::ListProjectDeployments(db_, project->id, 20);
  if (!rows) {
    http::SendInternalError(w, "failed to list project deployments", rows.error());
    return;
  }
  base::Json deployments = base::Json::array();
  for (const store::ProjectDeployment& d : *rows) deployments.push_back(store::ToJSON(d));
  base::Json out{{"project", store::ToJSON(*project)}, {"deployments", std::move(deployments)}};
  const std::shared_ptr<const config::Config> cfg = cfg_();
  // Works the paths out without creating directories. If that fails, for example on a slug that is
  // not filesystem-safe, the key is left out and the reply is still 200.
  if (auto iso = BuildProjectIsolation(cfg.get(), &*project)) out["isolation"] = ToJSON(*iso);
  http::SendJSON(w, 200, out);
}

void Handler::HandleUpdate(http::ResponseWriter& w, http::Request& r) {
  // Loaded before the body is read, so an unknown id gets 404 even when the JSON is bad as well.
  std::optional<store::Project> stored = Load(w, r);
  if (!stored) return;
  std::optional<ProjectRequest> req = ReadBody(w, r);
  if (!req) return;
  auto next = ProjectFromRequest(*req, &*stored);
  if (!next) {
    BadRequest(w, next.error().message());
    return;
  }
  // The slug is not among these columns, so a renamed project keeps its directory and network,
  // which derive from the slug. Nothing is redeployed here; a running stack keeps its old
  // settings.
  const store::ChangeTable changes{{"name", next->name},
                                   {"kind", next->kind},
                                   {"runtime", next->runtime},
                                   {"source_type", next->source_type},
                                   {"source_ref", next->source_ref},
                                   {"domain", next->domain},
                                   {"port", next->port},
                                   {"container_port", next->container_port},
                                   {"health_check", next->health_check}};
  if (base::Status st = store::UpdateProject(db_, stored->id, changes); !st) {
    http::SendInternalError(w, "failed to update project", st.error());
    return;
  }
  std::optional<store::Project> updated = Load(w, r);
  if (!updated) return;
  audit_.Record(r, "project_update", "project:" + updated->id, "ok", "project updated");
  http::SendJSON(w, 200, store::ToJSON(*updated));
}

void Handler::HandleDelete(http::ResponseWriter& w, http::Request& r) {
  std::optional<store::Project> project = Load(w, r);
  if (!project) return;
  // A failed deployment may set the stack name too, so such a project also needs the flag. Only
  // the exact text "true" counts.
  if (!project->stack_name.empty() && r.Query("force") != "true") {
    http::SendError(w, 409, "CONFLICT",
                    "project has a runtime stack; stop/delete the stack first or pass force=true "
                    "to remove metadata");
    return;
  }
  // Removes the project through the store alone; the stack and the workspace directories are not
  // touched here.
  if (base::Status st = store::DeleteProject(db_, project->id); !st) {
    http::SendInternalError(w, "failed to delete project", st.error());
    return;
  }
  audit_.Record(r, "project_delete", "project:" + project->id, "ok",
                "project deleted: " + project->name);
  http::SendJSON(w, 200, base::Json{{"status", "deleted"}});
}

void Handler::HandleDeploy(http::ResponseWriter& w, http::Request& r) {
  std::optional<store::Project> project = Load(w, r);
  if (!project) return;
  // Stays at its defaults when the body is blank. ReadBody is not used because it hands the body
  // straight to the decoder, with no exception for a blank one.
  ProjectRequest req;
  if (!r.body_status) {
    BadRequest(w, "invalid JSON");
    return;
  }
  // An empty (or blank) body deploys with the stored values.
  if (!TrimUnicodeSpace(r.body).empty()) {
    auto decoded = DecodeProjectRequest(r.body);
    if (!decoded) {
      BadRequest(w, "invalid JSON");
      return;
    }
    req = std::move(*decoded);
  }
  DeployOutcome deployed = deployer_.Deploy(r, &*project, req, ClientGone(w));
  // Answered with the error text alone. HandleCreate instead puts it beside the project, which was
  // created regardless.
  if (!deployed.status) {
    BadRequest(w, deployed.status.error().message());
    return;
  }
  std::optional<store::Project> again = Load(w, r);
  if (!again) return;
  http::SendJSON(
      w, 201,
      base::Json{{"project", store::ToJSON(*again)}, {"deployment", RowJSON(deployed.row)}});
}

void RegisterRoutes(module::RouteRegistrar& routes, Handler& h) {
  using module::ChainKind;
  // Captures the handler by reference and binds its address, so the handler must outlive the
  // routes.
  auto bind = [&h](void (Handler::*fn)(http::ResponseWriter&, http::Request&)) {
    return module::Method(&h, fn);
  };
  routes.Add("GET /api/v1/projects", ChainKind::kViewer, "view_projects",
             bind(&Handler::HandleList));
  routes.Add("POST /api/v1/projects", ChainKind::kMutationJSON, "manage_projects",
             bind(&Handler::HandleCreate));
  routes.Add("GET /api/v1/projects/{id}", ChainKind::kViewer, "view_projects",
             bind(&Handler::HandleGet));
  routes.Add("PUT /api/v1/projects/{id}", ChainKind::kMutationJSON, "manage_projects",
             bind(&Handler::HandleUpdate));
  // The one changing route without the JSON chain: HandleDelete reads no body, just the path and
  // the query.
  routes.Add("DELETE /api/v1/projects/{id}", ChainKind::kMutation, "manage_projects",
             bind(&Handler::HandleDelete));
  routes.Add("POST /api/v1/projects/{id}/deploy", ChainKind::kMutationJSON, "manage_projects",
             bind(&Handler::HandleDeploy));
}

}  // namespace vt::projects
