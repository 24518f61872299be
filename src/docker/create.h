// The rules a container is created by: the request checks, the mount check against the allowed
// roots and the node's own state paths, and the engine's create body. Pure functions (the mount
// check reads the file system to resolve links); thread-safe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/beneath.h"
#include "base/json.h"
#include "base/result.h"
#include "docker/client.h"

namespace vt::docker {

// The host paths below which bind mounts are allowed, in the order messages name them.
inline const std::vector<std::string> kAllowedMountRoots = {"/opt/morvek/", "/var/lib/morvek/",
                                                            "/tmp/"};

// The name prefixes of the containers whose own tree follows from their name: a managed
// database's container and a project's stack container ("stack-project-<slug>-<service>").
inline constexpr std::string_view kDatabaseContainerPrefix = "morvek-db-";
inline constexpr std::string_view kProjectContainerPrefix = "stack-project-";

// What root inside a container may do: what ordinary images' entry points need (take over their
// data directory, drop to their own account, bind a low port, signal their children), and no
// more: no device nodes (MKNOD), no file capabilities (SETFCAP), no raw sockets. Every other
// capability is dropped, no process may gain rights through exec, and the number of tasks is
// bounded.
inline const std::vector<std::string> kContainerCapabilities = {
    "CHOWN", "DAC_OVERRIDE", "FOWNER", "FSETID", "KILL", "NET_BIND_SERVICE", "SETGID", "SETUID"};
inline constexpr int64_t kContainerPidsLimit = 1024;

// Without user namespace remapping, root inside a container is uid 0 on the host for every file
// it touches. A container that mounts a host tree then gets only these: no CHOWN, FOWNER,
// FSETID, SETUID, SETGID or DAC_OVERRIDE, so nothing it writes there comes to belong to another
// account or gains set-ID bits on another's file. A read-only mount counts too: the engine makes
// only its top read-only, and a mount below its source stays writable inside.
inline const std::vector<std::string> kHostTreeCapabilities = {"KILL", "NET_BIND_SERVICE"};

// The account a managed database's container runs as when the engine does not remap users: one
// with no entry in the host's account list, which no host process runs as. Its data directory
// is handed to it before the container is made (the engines' images run as any account that
// owns their data directory).
inline constexpr uid_t kDatabaseUID = 2990000;
inline constexpr gid_t kDatabaseGID = 2990000;

// Whether the engine's answer to GET /info says it remaps user namespaces ("name=userns" among
// its SecurityOptions).
bool InfoRemapsUsers(const base::Json& info);

// Whether the container mounts a host tree: it has a bind mount, read-only or not.
bool MountsHostTree(const CreateRequest& req);

// The capabilities the container is created with: kContainerCapabilities, or
// kHostTreeCapabilities for one that mounts a host tree on an engine without remapping.
const std::vector<std::string>& CapabilitiesFor(const CreateRequest& req, bool users_remapped);

// Whether the container runs as kDatabaseUID: a database's container with a data directory on an
// engine without remapping.
bool RunsAsDatabaseAccount(const CreateRequest& req, bool users_remapped);

// Whether the container runs as its deploying user's account (CreateRequest::account, as
// workload::ContainerUser names it) instead of the image's user: any other container that mounts
// a host tree on an engine without remapping.
bool RunsAsOwnerAccount(const CreateRequest& req, bool users_remapped);

// The container label that records the user id of CreateRequest::account, so that each later
// start checks the sources against the account they were checked against at the create.
inline constexpr std::string_view kOwnerUIDLabel = "morvek.owner-uid";

// Hands the directory `path` (a canonical mount source) and everything below it to uid:gid,
// following no link and crossing no mount. A file with more than one name is left as it is: its
// other name may lie outside the tree.
base::Status HandTreeTo(const std::string& path, uid_t uid, gid_t gid);

// Lexically cleaned `path` is `root` or lies below it (not a sibling that shares a prefix).
bool PathWithin(std::string_view path, std::string_view root);

// A directory tree that the node gave one container's owner: mounts inside it are not refused
// for the protected paths that hold the tree, nor for who owns them (the node hands them over).
struct OwnTree {
  std::string root;
  bool strictly_inside = false;  // the root itself may not be mounted
};

// The account whose folders and files a container may mount: its CreateRequest::account, else
// (a node that does not run as root) the node's own.
struct SourceOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};
SourceOwner SourceOwnerOf(const CreateRequest& req);

// The canonical form of a mount source: the allowed root it lies in (as resolved through links,
// which only the host's administrator places), then every name below the root looked up
// without following a link, so no link below the root is accepted wherever it points. A
// missing last element is accepted (and made, mode 0750, with `create_missing`); a missing
// parent fails with "cannot resolve mount path: %v". Other failures: "mount path %q is not
// allowed (must start with one of: %s)", "mount path %q passes through the symbolic link %q".
// Every refusal of a mount rule carries base::ErrorReason::kMountRefused: its message names only
// the caller's own path and the rule.
base::Result<std::string> CanonicalMountSource(const std::string& path, bool create_missing);

// The same walk, keeping the O_PATH descriptor of the directory or file it ended at (invalid
// when the last element is missing and not made), so a caller can act on exactly what was
// checked. With an `owner`, what the walk opened is checked by fstat of its descriptor: every
// folder below the allowed root belongs to the node or to the owner, and the source itself is a
// folder or regular file of the owner's (one the walk makes is made the owner's); `refusal` says
// why not, naming the path, the owner found and the rule.
struct OpenedMountSource {
  std::string path;
  base::Fd fd;
  bool is_dir = true;  // false for a regular file at the end
  std::string refusal;
};
base::Result<OpenedMountSource> OpenMountSource(const std::string& path, bool create_missing,
                                                const SourceOwner* owner = nullptr);

// The mount check of one host path: its canonical form (above) must not be, contain or lie
// inside one of the policy's protected paths, unless it lies in `own` and the protected path
// holds `own`; outside `own`, the source must be `owner`'s (OpenMountSource). Returns the
// canonical form. Fails as CanonicalMountSource does, with "mount path %q overlaps the node's
// own state", or the walk's refusal ("mount path %q belongs to another account (...)").
base::Result<std::string> ValidateMountPath(const std::string& path, const MountPolicy& policy,
                                            const OwnTree& own, const SourceOwner& owner);

// Whether `source` lies in the own tree that the container's name gives it (a database's
// container, a project's stack): such a source is checked without an owner.
bool InOwnTreeByName(std::string_view name, const std::string& source, const MountPolicy& policy);

// The check made before every start of an existing container: each bind source of the
// container `name` must still be canonical (the form the node handed the engine) and pass the
// mount check, with the own tree its name gives it (a database's container, a project's
// stack) and, outside it, the owner the container's kOwnerUIDLabel names. Fails with the mount
// check's error, "mount path %q is no longer canonical", or, for a source outside an own tree
// of a container without that label (made before the node recorded it), "mount path %q: the
// container records no owner account; deploy it again".
base::Status ValidateStartMounts(const std::string& name, const std::vector<std::string>& sources,
                                 const MountPolicy& policy,
                                 const std::optional<SourceOwner>& owner);

// The tree a request may mount from: the database tree for a database container, the
// project's workspace for a project's stack, none otherwise.
OwnTree OwnTreeOf(const CreateRequest& req, const MountPolicy& policy);

// The checks that run before anything is created: memory, CPU, each port mapping, each mount.
base::Status ValidateCreate(const CreateRequest& req, const MountPolicy& policy);

// The request's mounts with their sources in canonical form, each that did not exist yet made
// (mode 0750, since the engine refuses a missing bind source) and given to SourceOwnerOf(req)
// outside the request's own tree. Call after ValidateCreate; the engine is handed these sources
// only.
base::Result<std::vector<VolumeMapping>> PrepareMountSources(const CreateRequest& req);

// The body of the engine's container create request; `labels` become the container's labels.
// `users_remapped` tells whether the engine maps container root to an unprivileged host range
// (see CapabilitiesFor, RunsAsDatabaseAccount and RunsAsOwnerAccount).
base::Json CreateBody(const CreateRequest& req,
                      const std::vector<std::pair<std::string, std::string>>& labels = {},
                      bool users_remapped = false);

// The first network of a container may not be one of the engine's special modes.
bool IsReservedNetworkMode(std::string_view network);

}  // namespace vt::docker
