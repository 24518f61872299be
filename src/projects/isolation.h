// A project's private workspace on the host (a directory tree named after its slug under the
// project root, and the name of its container network) and the host ports its deployments
// listen on. The workspace is computed afresh from the configuration on every call and never
// stored. Nothing here takes a lock: port allocation relies on its caller serialising
// deployments, and the free-port probe reserves nothing. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "base/result.h"
#include "config/config.h"
#include "store/projects.h"
#include "store/store.h"

namespace vt::projects {

struct ProjectIsolation {
  std::string root_dir;     // the absolute project root joined with the slug
  std::string app_dir;      // root_dir/app
  std::string public_dir;   // root_dir/app/public
  std::string data_dir;     // root_dir/data
  std::string logs_dir;     // root_dir/logs
  std::string secrets_dir;  // root_dir/secrets
  std::string runtime_dir;  // root_dir/runtime
  std::string network;      // ProjectNetworkName of the slug
};

// The members under their JSON names (root_dir, app_dir, ..., network).
nlohmann::ordered_json ToJSON(const ProjectIsolation& iso);

// Cleaning is base's one definition (base/paths.h), named here for this folder's code.
using base::CleanPath;

// The configured project root (trimmed), else the trimmed application directory joined with
// "projects", else "/opt/morvek/projects"; a null configuration gives the last. May be relative.
std::string ProjectRootDir(const config::Config* cfg);

// "mv_proj_" and the slug with "_" for "-", cut to 63 bytes, trailing "_" and "-" stripped.
std::string ProjectNetworkName(std::string_view slug);

// The workspace of `project` (only its slug is read); touches no file. Fails with "project is
// required", "project slug is required", "project slug is not filesystem-safe" (a slug the slug
// rule would change), "resolve project root: ..." or "project root escapes project directory".
base::Result<ProjectIsolation> BuildProjectIsolation(const config::Config* cfg,
                                                     const store::Project* project);

// BuildProjectIsolation, then each directory created with its parents, mode 0750 (existing ones
// keep their mode). A directory that exists or may not be created for lack of permission is
// passed over; any other failure stops with "create project isolation directory <dir>: ...".
base::Result<ProjectIsolation> PrepareProjectIsolation(const config::Config* cfg,
                                                       const store::Project* project);

// Ok when `path` (made absolute) lies inside the workspace's root; otherwise "path is
// required", "project isolation is required", "resolve path: ...", "resolve project root: ..."
// or "path must stay inside the project workspace".
base::Status RequirePathInsideProject(std::string_view path, const ProjectIsolation* iso);

// True when a TCP listener can be opened on 127.0.0.1 at `port` (SO_REUSEADDR, so a port that
// only has connections in TIME_WAIT counts as free); the listener is closed at once.
bool LocalhostPortFree(int port);

using PortProbe = std::function<bool(int port)>;

// The lowest port of the configured range (18000-18999 by default or when a bound is 0) that
// no other project holds and `probe` finds free. `project_id`'s own stored port never counts as
// taken. Fails with "invalid project port allocation range", "list allocated project ports:
// ..." or "no free project port in range <start>-<end>".
base::Result<int64_t> AllocateProjectPort(store::Querier& db, const config::Config* cfg,
                                          std::string_view project_id,
                                          const PortProbe& probe = LocalhostPortFree);

}  // namespace vt::projects
