// The rules a container is created by: the request checks, the mount check against the allowed
// roots and the node's own state paths, and the engine's create body. Pure functions (the mount
// check reads the file system to resolve links); thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "docker/client.h"

namespace vt::docker {

// The host paths below which bind mounts are allowed, in the order messages name them.
inline const std::vector<std::string> kAllowedMountRoots = {"/opt/morvek/", "/var/lib/morvek/",
                                                            "/tmp/"};

// Lexically cleaned `path` is `root` or lies below it (not a sibling that shares a prefix).
bool PathWithin(std::string_view path, std::string_view root);

// A directory tree that the node gave one container's owner: mounts inside it are not refused
// for the protected paths that hold the tree.
struct OwnTree {
  std::string root;
  bool strictly_inside = false;  // the root itself may not be mounted
};

// The mount check of one host path: resolved through symbolic links (the parent when the path
// does not exist yet), it must lie within an allowed root and must not be, contain or lie inside
// one of the policy's protected paths, unless it lies in `own` and the protected path holds
// `own`. Fails with "cannot resolve mount path: %v", "mount path %q is not allowed (must start
// with one of: %s)" or "mount path %q overlaps the node's own state".
base::Status ValidateMountPath(const std::string& path, const MountPolicy& policy,
                               const OwnTree& own = {});

// The tree a request may mount from: the database tree for a database container, the
// project's workspace for a project's stack, none otherwise.
OwnTree OwnTreeOf(const CreateRequest& req, const MountPolicy& policy);

// The checks that run before anything is created: memory, CPU, each port mapping, each mount.
base::Status ValidateCreate(const CreateRequest& req, const MountPolicy& policy);

// Creates each mount source that does not exist yet (mode 0750), since the engine refuses a
// missing bind source. Call after ValidateCreate.
base::Status PrepareMountSources(const CreateRequest& req);

// The body of the engine's container create request.
base::Json CreateBody(const CreateRequest& req);

// The first network of a container may not be one of the engine's special modes.
bool IsReservedNetworkMode(std::string_view network);

}  // namespace vt::docker
