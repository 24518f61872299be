/*
 * Resolves each deployment setting from the request, then the stored project, and for some a
 * default, an allocated port or the newest history row, and hands the resulting stack file to the
 * engine. Deploy takes the lock and DeployLocked does the work in three stages: errors before the
 * history row exists return a bare status, later ones up to the engine call go through one failure
 * path, and success writes the resolved values back to the project. A separate start-up pass
 * closes rows that a stopped node left at "deploying".
 */
#include "projects/deploy.h"

#include "base/dropped.h"
#include "base/log.h"
#include "crypto/id.h"
#include "module/caller.h"
#include "stack/manager.h"
#include "text/unicode.h"
#include "text/validation.h"

namespace vt::projects {
namespace {

// These two stand in when there is no configuration or when its value is negative.
constexpr double kDefaultCPU = 1.0;
constexpr int64_t kDefaultMemoryMB = 512;

// The name depends on the slug alone, so redeploying a project addresses the same stack, while a
// changed slug would address another one.
std::string StackNameOf(const store::Project& p) {
  return std::string(stack::kProjectStackPrefix) + p.slug;
}

}  // namespace

void MarkInterruptedDeployments(store::Querier& db, const base::Clock& clock) {
  auto projects = store::ListProjectsPaged(db, 0, 0);
  if (!projects) {
    base::Logf("[projects] list projects for interrupted deployments: {}",
               projects.error().message());
    return;
  }
  for (const store::Project& p : *projects) {
    auto rows = store::ListProjectDeployments(db, p.id, 0);
    if (!rows) continue;
    // Set only after a row was really rewritten, so a project with no "deploying" row, or whose
    // rows could not be updated, keeps its status.
    bool interrupted = false;
    for (const store::ProjectDeployment& d : *rows) {
      if (d.status != "deploying") continue;
      const std::string_view why = stack::kInterrupted;
      if (auto st = store::CompleteProjectDeployment(db, d.id, "failed", why, clock.Now()); !st) {
        base::Logf("[projects] mark deployment {} interrupted: {}", d.id, st.error().message());
        continue;
      }
      interrupted = true;
    }
    if (!interrupted) continue;
    if (auto st = store::UpdateProject(db, p.id, {{"status", "failed"}}); !st) {
      base::Logf("[projects] mark project {} failed: {}", p.id, st.error().message());
    }
    base::Logf("[projects] a deployment of {} was interrupted; marked failed", p.slug);
  }
}

// Blank counts as empty: "  " and " npm " give "npm", and two blank texts give "". The result is a
// copy, so it does not depend on the lifetime of the arguments.
std::string ChooseString(std::string_view first, std::string_view second) {
  std::string_view a = TrimUnicodeSpace(first);
  return std::string(a.empty() ? TrimUnicodeSpace(second) : a);
}

Deployer::Deployer(store::Querier& db, ConfigSource cfg, StackEngine* engine,
                   ImageCheck image_check, module::AuditSink& audit, const base::Clock& clock,
                   PortProbe probe)
    : db_(db),
      cfg_(std::move(cfg)),
      engine_(engine),
      image_check_(std::move(image_check)),
      audit_(audit),
      clock_(clock),
      probe_(std::move(probe)) {}

DeployOutcome Deployer::Deploy(const http::Request& r, const store::Project* project,
                               const ProjectRequest& req, const std::function<bool()>& cancelled) {
  std::lock_guard lock(mu_);
  if (project == nullptr) return {.status = base::InvalidArgument("project is required")};
  return DeployLocked(r, *project, req, cancelled);
}

DeployOutcome Deployer::DeployLocked(const http::Request& r, const store::Project& project,
                                     const ProjectRequest& req,
                                     const std::function<bool()>& cancelled) {
  // One snapshot serves the whole deployment, so a configuration change midway cannot mix old and
  // new values. It may be null, which the limits below allow for.
  const std::shared_ptr<const config::Config> cfg = cfg_();
  const std::string stack_name = StackNameOf(project);
  auto iso = PrepareProjectIsolation(cfg.get(), &project);
  if (!iso) return {.status = iso.error()};

  // A blank domain in the request keeps the stored one, so a request cannot clear it. Only a
  // domain from the request is lowercased and validated: " Blog.Local " is checked and used as
  // "blog.local".
  std::string domain = project.domain;
  if (std::string_view d = TrimUnicodeSpace(req.domain); !d.empty()) {
    domain = text::ToLowerText(d);
    if (!text::IsValidDomainName(domain)) {
      return {.status = base::InvalidArgument("domain must be DNS-compatible")};
    }
  }
  std::string source_type = ChooseString(req.source_type, project.source_type);
  std::string source_ref = ChooseString(req.source_ref, project.source_ref);
  const std::string health_check = ChooseString(req.health_check, project.health_check);

  // Zero means not set. With 0 in the request and 8080 in the project, 8080 is used and nothing is
  // allocated; only two zeros draw a new port.
  int64_t host_port = req.port != 0 ? req.port : project.port;
  if (host_port == 0) {
    auto port = AllocateProjectPort(db_, cfg.get(), project.id, probe_);
    if (!port) return {.status = port.error()};
    host_port = *port;
  }
  int64_t container_port = req.container_port != 0 ? req.container_port : project.container_port;
  if (container_port == 0) container_port = DefaultContainerPort(project.kind);
  if (project.kind == "static") {
    if (source_type.empty()) source_type = "existing_path";
    if (source_ref.empty()) source_ref = iso->public_dir;
  }

  auto id = crypto::GenerateID();
  if (!id) return {.status = base::Internal("failed to generate deployment ID")};

  std::string build_command(TrimUnicodeSpace(req.build_command));
  std::string start_command(TrimUnicodeSpace(req.start_command));
  std::string output_dir(TrimUnicodeSpace(req.output_dir));
  // This must run before the new row is created, or the newest row would be the new one itself.
  // The previous row's status is not looked at, so commands of a failed attempt carry over too. If
  // the lookup fails, blank fields stay blank.
  if (auto last = store::ListProjectDeployments(db_, project.id, 1); last && !last->empty()) {
    const store::ProjectDeployment& prev = last->front();
    if (build_command.empty()) build_command = prev.build_command;
    if (start_command.empty()) start_command = prev.start_command;
    if (output_dir.empty()) output_dir = prev.output_dir;
  }

  // Stored as "deploying" before the engine is called, so that a node stopped midway leaves a row
  // MarkInterruptedDeployments can find.
  store::ProjectDeployment row{.id = std::move(*id),
                               .project_id = project.id,
                               .status = "deploying",
                               .source_type = source_type,
                               .source_ref = source_ref,
                               .stack_name = stack_name,
                               .build_command = build_command,
                               .start_command = start_command,
                               .output_dir = output_dir,
                               .port = host_port,
                               .container_port = container_port,
                               .health_check = health_check};
  if (base::Status st = store::CreateProjectDeployment(db_, row); !st) {
    return {.status = base::Wrap(st.error(), "create deployment")};
  }

  // Only negative limits are replaced: a CPU value of -1 becomes 1.0, while 0 is passed on as it
  // is.
  double cpu = cfg ? cfg->project_default_cpu : kDefaultCPU;
  if (cpu < 0) cpu = kDefaultCPU;
  int64_t memory = cfg ? cfg->project_default_memory_mb : kDefaultMemoryMB;
  if (memory < 0) memory = kDefaultMemoryMB;

  // Usable only once the row exists, since it completes that row. Errors from its own store writes
  // are dropped so that the caller gets the original cause. The project's port, domain and source
  // stay untouched, so a port allocated for a failed attempt is not saved in the project.
  auto fail = [&](const base::Error& err) -> DeployOutcome {
    const base::Time t = clock_.Now();
    base::DropError("project deployment status",
                    store::CompleteProjectDeployment(db_, row.id, "failed", err.message(), t));
    base::DropError(
        "project deployment status",
        store::UpdateProject(db_, project.id, {{"status", "failed"}, {"stack_name", stack_name}}));
    row.status = "failed";
    row.message = err.message();
    row.completed_at = t;
    audit_.Record(r, "project_deploy", "project:" + project.id, "error", err.message());
    return {.row = row, .status = err};
  };

  auto yaml = BuildProjectStackYAML({.kind = project.kind,
                                     .domain = domain,
                                     .source_type = source_type,
                                     .source_ref = source_ref,
                                     .stack_name = stack_name,
                                     .host_port = host_port,
                                     .container_port = container_port,
                                     .health_check = health_check,
                                     .isolation = &*iso,
                                     .cpu_limit = cpu,
                                     .memory_limit_mb = memory,
                                     .build_command = build_command,
                                     .start_command = start_command,
                                     .output_dir = output_dir},
                                    image_check_);
  if (!yaml) return fail(yaml.error());
  // Checked after the stack file is built, so a bad setting is reported ahead of a missing engine,
  // and both leave a failed row.
  if (engine_ == nullptr) {
    return fail(base::Unavailable("stack deployment engine is not available"));
  }
  const DeployCaller caller{module::SessionUserID(r), module::SessionIsAdmin(r)};
  // The lock is still held here, so a slow engine call delays the deployments of all projects.
  // Cancellation is left to the engine; an error it returns for that is recorded like any other
  // failure.
  if (base::Status st = engine_->DeployYAML(*yaml, caller, cancelled); !st) {
    return fail(st.error());
  }

  // One reading of the clock serves the row's completion and the project's last_deployed_at, so
  // the two agree.
  const base::Time t = clock_.Now();
  if (base::Status st =
          store::CompleteProjectDeployment(db_, row.id, "running", "stack deployed", t);
      !st) {
    return {.status = st.error()};
  }
  // Saving the resolved values makes them the fallback for later deployments: a project that had
  // port 0 keeps the allocated port until a request names another. The build command, start
  // command and output directory are not written here; they carry over through the history rows.
  if (base::Status st = store::UpdateProject(db_, project.id,
                                             {{"source_type", source_type},
                                              {"source_ref", source_ref},
                                              {"health_check", health_check},
                                              {"stack_name", stack_name},
                                              {"domain", domain},
                                              {"port", host_port},
                                              {"container_port", container_port},
                                              {"status", "running"},
                                              {"last_deployed_at", t}});
      !st) {
    return {.status = st.error()};
  }
  // The local copy is brought in line with the stored row, so the caller gets the final state
  // without reading it again.
  row.status = "running";
  row.message = "stack deployed";
  row.completed_at = t;
  audit_.Record(r, "project_deploy", "project:" + project.id, "ok",
                "project deployed: " + project.name);
  return {.row = row, .status = base::Ok()};
}

}  // namespace vt::projects
