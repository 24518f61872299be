/*
 * Works out where a project's files live, creates those directories, checks that a path stays
 * among them and finds a host port. BuildProjectIsolation computes the paths from the config and
 * the slug without touching the disk; PrepareProjectIsolation calls it and then makes the
 * directories. AllocateProjectPort reads the stored projects and probes the host but records
 * nothing, so its caller has to store the port it gets.
 */
#include "projects/isolation.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "base/files.h"
#include "base/paths.h"
#include "net/addr.h"
#include "net/listener.h"
#include "projects/request.h"
#include "stack/networks.h"

namespace vt::projects {
namespace {

constexpr std::string_view kDefaultProjectRoot = "/opt/morvek/projects";
constexpr int64_t kDefaultPortStart = 18000;
constexpr int64_t kDefaultPortEnd = 18999;

std::string Join(std::string_view a, std::string_view b) {
  return base::CleanPath(std::string(a) + "/" + std::string(b));
}

// `p` made absolute against the working directory and cleaned.
base::Result<std::string> Absolute(std::string_view p) {
  if (p.starts_with('/')) return base::CleanPath(p);
  char buf[PATH_MAX];
  // Can fail when the working directory has been removed or its path does not fit the buffer.
  if (::getcwd(buf, sizeof buf) == nullptr) return base::OSError("getcwd", "", errno);
  return Join(buf, p);
}

}  // namespace

nlohmann::ordered_json ToJSON(const ProjectIsolation& iso) {
  return {{"root_dir", iso.root_dir},       {"app_dir", iso.app_dir},
          {"public_dir", iso.public_dir},   {"data_dir", iso.data_dir},
          {"logs_dir", iso.logs_dir},       {"secrets_dir", iso.secrets_dir},
          {"runtime_dir", iso.runtime_dir}, {"network", iso.network}};
}

// Takes project_root_dir first, then "projects" under app_dir, then the built-in path; blank
// values count as unset. An app_dir of "/srv/vt" gives "/srv/vt/projects". The result may be
// relative, so BuildProjectIsolation makes it absolute.
std::string ProjectRootDir(const config::Config* cfg) {
  if (cfg != nullptr) {
    std::string_view root = TrimUnicodeSpace(cfg->project_root_dir);
    if (!root.empty()) return std::string(root);
    std::string_view app = TrimUnicodeSpace(cfg->app_dir);
    if (!app.empty()) return Join(app, "projects");
  }
  return std::string(kDefaultProjectRoot);
}

std::string ProjectNetworkName(std::string_view slug) { return stack::ProjectNetworkName(slug); }

base::Result<ProjectIsolation> BuildProjectIsolation(const config::Config* cfg,
                                                     const store::Project* project) {
  if (project == nullptr) return base::InvalidArgument("project is required");
  const std::string_view slug = TrimUnicodeSpace(project->slug);
  if (slug.empty()) return base::InvalidArgument("project slug is required");
  // A slug passes if slugifying leaves it unchanged. Refusing it instead of rewriting it keeps the
  // directory name equal to the stored slug.
  if (SlugifyProjectName(slug) != slug) {
    return base::InvalidArgument("project slug is not filesystem-safe");
  }
  auto root = Absolute(ProjectRootDir(cfg));
  if (!root) return base::Wrap(root.error(), "resolve project root");
  ProjectIsolation iso;
  iso.root_dir = Join(*root, slug);
  // A second check, on the joined path itself, that does not depend on the slug rules.
  if (!base::IsPathInside(iso.root_dir, *root)) {
    return base::InvalidArgument("project root escapes project directory");
  }
  // For root "/srv/projects" and slug "shop" this is "/srv/projects/shop/app". The public
  // directory lies inside it, while data, logs, secrets and runtime are its siblings and so stay
  // outside a mount of the app directory.
  iso.app_dir = Join(iso.root_dir, "app");
  iso.public_dir = Join(iso.app_dir, "public");
  iso.data_dir = Join(iso.root_dir, "data");
  iso.logs_dir = Join(iso.root_dir, "logs");
  iso.secrets_dir = Join(iso.root_dir, "secrets");
  iso.runtime_dir = Join(iso.root_dir, "runtime");
  iso.network = ProjectNetworkName(slug);
  return iso;
}

base::Result<ProjectIsolation> PrepareProjectIsolation(const config::Config* cfg,
                                                       const store::Project* project) {
  VT_ASSIGN_OR_RETURN(ProjectIsolation iso, BuildProjectIsolation(cfg, project));
  for (const std::string* dir : {&iso.root_dir, &iso.app_dir, &iso.public_dir, &iso.data_dir,
                                 &iso.logs_dir, &iso.secrets_dir, &iso.runtime_dir}) {
    base::Status st = base::MakeDirs(*dir, 0750);
    // An existing directory is expected when a project is prepared again. A permission error is
    // passed over too, so success does not prove that the directories exist or can be written.
    if (st || st.error().code() == base::ErrorCode::kAlreadyExists ||
        st.error().code() == base::ErrorCode::kPermissionDenied) {
      continue;
    }
    return base::Wrap(st.error(), fmt::format("create project isolation directory {}", *dir));
  }
  return iso;
}

// Both paths are made absolute before they are compared. A relative path is resolved against the
// process's working directory, not against the workspace.
base::Status RequirePathInsideProject(std::string_view path, const ProjectIsolation* iso) {
  if (TrimUnicodeSpace(path).empty()) return base::InvalidArgument("path is required");
  if (iso == nullptr) return base::InvalidArgument("project isolation is required");
  auto abs_path = Absolute(path);
  if (!abs_path) return base::Wrap(abs_path.error(), "resolve path");
  auto abs_root = Absolute(iso->root_dir);
  if (!abs_root) return base::Wrap(abs_root.error(), "resolve project root");
  if (!base::IsPathInside(*abs_path, *abs_root)) {
    return base::InvalidArgument("path must stay inside the project workspace");
  }
  return base::Ok();
}

bool LocalhostPortFree(int port) {
  // Port 0 has to be refused here: binding it makes the system choose a port, so the test would
  // succeed.
  if (port < 1 || port > 65535) return false;
  // Bound as the node's own listeners are, and closed again at once.
  return net::Listener::Listen(net::JoinHostPort("127.0.0.1", port)).has_value();
}

base::Result<int64_t> AllocateProjectPort(store::Querier& db, const config::Config* cfg,
                                          std::string_view project_id, const PortProbe& probe) {
  int64_t start = kDefaultPortStart;
  int64_t end = kDefaultPortEnd;
  if (cfg != nullptr) {
    // The two bounds are replaced separately. A start of 18500 alone gives 18500-18999; a start of
    // 20000 alone lies above the default end and is refused below.
    if (cfg->project_port_start > 0) start = cfg->project_port_start;
    if (cfg->project_port_end > 0) end = cfg->project_port_end;
  }
  // The upper bound also keeps the cast to int in the loop within range.
  if (end < start || end > 65535) {
    return base::InvalidArgument("invalid project port allocation range");
  }
  auto all = store::ListProjectsPaged(db, 0, 0);
  if (!all) return base::Wrap(all.error(), "list allocated project ports");
  std::set<int64_t> taken;
  for (const store::Project& p : *all) {
    // The project's own port is left out, so it can be given the same one again. Zero means that
    // no port was assigned.
    if (p.port > 0 && p.id != project_id) taken.insert(p.port);
  }
  for (int64_t port = start; port <= end; ++port) {
    // Takes the lowest port that passes. The set is asked first, so a port held by another project
    // is not probed even if nothing listens on it at the moment.
    if (taken.count(port) == 0 && probe(static_cast<int>(port))) return port;
  }
  return base::ResourceExhausted(fmt::format("no free project port in range {}-{}", start, end));
}

}  // namespace vt::projects
