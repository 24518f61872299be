/*
 * Decides which host paths a container may bind and builds the JSON body that asks the Docker
 * engine to create it. Paths go through OpenMountSource, which walks down from an allowed root one
 * element at a time and returns the opened file with a verdict on its owner; ValidateMountPath
 * weighs that verdict against the node's own state and the tree a project or database owns.
 * ValidateCreate checks a request without changing the disk, PrepareMountSources then makes
 * missing folders and yields canonical paths, and CreateBody formats what it is given unchecked,
 * so it comes last. ValidateStartMounts repeats the path checks from a container's name and
 * recorded owner.
 */
#include "docker/create.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"

namespace vt::docker {
namespace fs = std::filesystem;

namespace {

std::string Clean(std::string_view p) { return base::CleanPath(p); }

// Resolving needs the whole path to exist. When it fails, the lexically cleaned path stands in, so
// callers still have something to compare, with any links left in it.
std::string ResolveOrSelf(const std::string& path) {
  std::error_code ec;
  fs::path r = fs::canonical(path, ec);
  return ec ? Clean(path) : r.string();
}

}  // namespace

// An empty path or root matches nothing, so an unset setting never grants or blocks a mount. The
// root counts as within itself; callers that want only what lies below compare the two as well.
bool PathWithin(std::string_view path, std::string_view root) {
  return !path.empty() && !root.empty() && base::IsPathInside(path, root);
}

// Database data takes precedence over a slug. The database root itself is no source, only what
// lies below it, while a project may mount its whole workspace. An empty root in the result means
// there is no own tree.
OwnTree OwnTreeOf(const CreateRequest& req, const MountPolicy& policy) {
  if (req.database_data) return {policy.database_root, true};
  const std::string& slug = req.project_slug;
  // The slug has to stay a single path element: with ".." the tree would become the parent of the
  // project root, and a slash would let it name some deeper folder.
  if (slug.empty() || policy.project_root.empty() || slug == "." || slug == ".." ||
      slug.find('/') != std::string::npos) {
    return {};
  }
  return {policy.project_root + "/" + slug, false};
}

namespace {

// IsClientError goes by this reason and not by the error code, so a mount error without it would
// usually count as the node's failure.
base::Error Refused(base::Error err) {
  return base::WithReason(std::move(err), base::ErrorReason::kMountRefused);
}

std::string NotAllowed(const std::string& path) {
  return "mount path " + base::Quote(path) +
         " is not allowed (must start with one of: " + base::Join(kAllowedMountRoots, ", ") + ")";
}

std::string Unresolved(const std::string& at, int err) {
  return "cannot resolve mount path: lstat " + at + ": " + std::strerror(err);
}

// The allowed root that lexically cleaned `clean` lies in: the root as written or as resolved
// through links (only the host's administrator places those), and the path below it.
bool FindRoot(const std::string& clean, std::string* root, std::string* rel) {
  for (const auto& written : kAllowedMountRoots) {
    // The resolved form is handed out whichever spelling matched, so the walk starts at a path
    // without links. Were a root /srv a link to /data, both /srv/app and /data/app would give root
    // "/data" and rel "app".
    const std::string resolved = ResolveOrSelf(written);
    for (const std::string& r : {Clean(written), resolved}) {
      if (!PathWithin(clean, r)) continue;
      *root = resolved;
      *rel = clean == r ? std::string() : fs::path(clean).lexically_relative(r).string();
      return true;
    }
  }
  return false;
}

// Why the element `at` (stat `st`, the source itself when `last`) of the mount source `path`
// is not `owner`'s to mount; empty when it is. A folder above the source may be the node's
// (the allowed roots and the trees the node made are root's); the source is the owner's alone.
std::string OwnerRefusal(const std::string& path, const std::string& at, const struct stat& st,
                         bool last, const SourceOwner& owner) {
  const std::string rule =
      "a mount source must be a folder or file of the deploying user's "
      "account (uid " +
      std::to_string(owner.uid) + ")";
  // Devices, sockets and pipes are turned down even when the owner matches. Elements above the
  // source need no such test, since the walk stops at one that is not a folder.
  if (last && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    return "mount path " + base::Quote(path) + " is not a folder or regular file (" + rule + ")";
  }
  // With owner uid 1000 and a node running as uid 0, a source of uid 1000 below a folder of uid 0
  // passes, but a source of uid 0 does not.
  if (st.st_uid == owner.uid || (!last && st.st_uid == ::geteuid())) return "";
  return "mount path " + base::Quote(path) + " belongs to another account (" + base::Quote(at) +
         " is owned by uid " + std::to_string(st.st_uid) + "; " + rule + ")";
}

}  // namespace

// A request without an account is held to the node's own effective ids, so its sources must belong
// to the node.
SourceOwner SourceOwnerOf(const CreateRequest& req) {
  if (req.account) return {req.account->uid, req.account->gid};
  return {::geteuid(), ::getegid()};
}

base::Result<std::string> CanonicalMountSource(const std::string& path, bool create_missing) {
  VT_ASSIGN_OR_RETURN(OpenedMountSource opened, OpenMountSource(path, create_missing));
  return std::move(opened.path);
}

// Each lookup starts from the descriptor of the folder before it, so renaming a folder already
// passed cannot redirect the walk. A path that cannot be used is an error, but a wrong owner only
// fills `refusal` in a successful result, which the caller has to weigh. With a null `owner`
// nothing is judged or handed over.
base::Result<OpenedMountSource> OpenMountSource(const std::string& path, bool create_missing,
                                                const SourceOwner* owner) {
  // A relative path lies within no root, wherever the node happens to run.
  if (path.empty() || path[0] != '/') return Refused(base::InvalidArgument(NotAllowed(path)));
  // Cleaning happens before any lookup: /srv/a/../b becomes /srv/b and "a" is never visited.
  const std::string clean = Clean(path);
  std::string root, rel;
  if (!FindRoot(clean, &root, &rel)) return Refused(base::InvalidArgument(NotAllowed(path)));
  // O_PATH is enough for lookups and fstat and needs no read permission on the folder.
  base::Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Refused(base::InvalidArgument(Unresolved(root, errno)));
  std::vector<std::string> parts;
  for (const auto& p : fs::path(rel)) {
    if (!p.empty() && p != ".") parts.push_back(p.string());
  }
  std::string at = root;
  // Holds the first objection met, which is the one about the outermost element.
  std::string refusal;
  bool is_dir = true;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    // Every name is looked up without following a link, so a link below the root is refused
    // wherever it points, and ".." (which lexical cleaning leaves only at the front) is refused
    // as leaving the root.
    if (part == "..") return Refused(base::InvalidArgument(NotAllowed(path)));
    at += "/" + part;
    const bool last = i + 1 == parts.size();
    int fd = ::openat(dir.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    bool made = false;
    if (fd < 0 && errno == ENOENT && last) {
      // A missing source is no error here: the result has its path, an invalid descriptor and the
      // verdict on the folders above it. Only the last element may be missing; a missing parent
      // fails below with ENOENT.
      if (!create_missing) return OpenedMountSource{at, base::Fd(), true, std::move(refusal)};
      // EEXIST means that someone else created the name since the lookup. It is then opened like
      // any existing entry, and `made` stays false so that it is not handed to the owner.
      if (::mkdirat(dir.get(), part.c_str(), 0750) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return base::OSError("create mount source", at, errno);
      }
      fd = ::openat(dir.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return Refused(base::InvalidArgument(Unresolved(at, errno)));
    dir = base::Fd(fd);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return Refused(base::InvalidArgument(Unresolved(at, errno)));
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so only the stat reveals it.
    if (S_ISLNK(st.st_mode)) {
      return Refused(base::PermissionDenied("mount path " + base::Quote(path) +
                                            " passes through the symbolic link " +
                                            base::Quote(at)));
    }
    if (!last && !S_ISDIR(st.st_mode)) {
      return Refused(base::InvalidArgument(Unresolved(at, ENOTDIR)));
    }
    // The folder the walk made becomes the owner's. What the walk opened is the node's and
    // writable by its owner alone, as made: a folder that another account could have moved in
    // its place would be writable by that account.
    if (made && owner != nullptr && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && owner->uid != st.st_uid) {
      // fchown does not work on an O_PATH descriptor; an empty name with AT_EMPTY_PATH changes the
      // very folder that is open.
      if (::fchownat(dir.get(), "", owner->uid, owner->gid, AT_EMPTY_PATH) != 0) {
        return base::OSError("hand mount source to its owner", at, errno);
      }
      // The stat predates the change of owner, and OwnerRefusal below would otherwise still see
      // the node's uid.
      st.st_uid = owner->uid;
    }
    if (owner != nullptr && refusal.empty()) refusal = OwnerRefusal(path, at, st, last, *owner);
    is_dir = S_ISDIR(st.st_mode);
  }
  // The allowed root itself is no one's source.
  if (owner != nullptr && parts.empty() && refusal.empty()) {
    // With no elements below the root the loop never ran, so no owner was judged.
    refusal = "mount path " + base::Quote(path) + " is an allowed root itself";
  }
  return OpenedMountSource{at, std::move(dir), is_dir, std::move(refusal)};
}

base::Result<std::string> ValidateMountPath(const std::string& path, const MountPolicy& policy,
                                            const OwnTree& own, const SourceOwner& owner) {
  // The walk checks the owner of what it opened; inside the own tree (whose folders the node
  // hands over itself) its verdict does not count.
  VT_ASSIGN_OR_RETURN(OpenedMountSource opened, OpenMountSource(path, false, &owner));
  const std::string& resolved = opened.path;
  // Resolved like the source, because comparing a path with links to one without would miss a
  // match.
  const std::string tree = own.root.empty() ? std::string() : ResolveOrSelf(own.root);
  const bool in_tree = !tree.empty() && PathWithin(resolved, tree) &&
                       !(own.strictly_inside && Clean(resolved) == Clean(tree));
  for (const auto& state : policy.protected_paths) {
    if (state.empty()) continue;
    const std::string s = ResolveOrSelf(state);
    // Overlap counts both ways: mounting a folder above the state exposes it as much as mounting
    // one inside it.
    if (!PathWithin(resolved, s) && !PathWithin(s, resolved)) continue;
    // With state /n and tree /n/p/app, the source /n/p/app/data passes although it lies in /n.
    // State inside the tree, such as /n/p/app/keys, still blocks any source that overlaps it.
    if (in_tree && PathWithin(tree, s)) continue;  // the tree lies inside this one
    return Refused(base::PermissionDenied("mount path " + base::Quote(path) +
                                          " overlaps the node's own state"));
  }
  if (!in_tree && !opened.refusal.empty()) {
    return Refused(base::PermissionDenied(opened.refusal));
  }
  return resolved;
}

namespace {

// The tree a container may mount from as its name tells: a database's container the database
// tree; a project's stack container the workspace of the project whose slug follows the
// prefix, when `source` lies in that workspace.
OwnTree OwnTreeByName(std::string_view name, const std::string& source, const MountPolicy& policy) {
  if (base::StartsWith(name, kDatabaseContainerPrefix)) {
    return OwnTreeOf({.database_data = true}, policy);
  }
  if (!base::StartsWith(name, kProjectContainerPrefix) || policy.project_root.empty()) return {};
  const std::string root = ResolveOrSelf(policy.project_root);
  if (!PathWithin(source, root) || Clean(source) == Clean(root)) return {};
  // The slug is the first element below the project root: for root /p and source /p/shop/data it
  // is "shop".
  const std::string slug = fs::path(Clean(source)).lexically_relative(root).begin()->string();
  const std::string_view rest = name.substr(kProjectContainerPrefix.size());
  // The dash ends the slug, so after the prefix "shop-web" matches the slug "shop" and
  // "shopper-web" does not.
  if (!base::StartsWith(rest, slug + "-")) return {};
  return OwnTreeOf({.project_slug = slug}, policy);
}

}  // namespace

bool InOwnTreeByName(std::string_view name, const std::string& source, const MountPolicy& policy) {
  const OwnTree own = OwnTreeByName(name, source, policy);
  if (own.root.empty()) return false;
  const std::string tree = ResolveOrSelf(own.root);
  // OwnTreeByName picks the database tree by name alone without looking at the source, so
  // containment still has to be tested here.
  return PathWithin(source, tree) && !(own.strictly_inside && Clean(source) == Clean(tree));
}

base::Status ValidateStartMounts(const std::string& name, const std::vector<std::string>& sources,
                                 const MountPolicy& policy,
                                 const std::optional<SourceOwner>& owner) {
  for (const std::string& source : sources) {
    const OwnTree own = OwnTreeByName(name, source, policy);
    if (!owner && !InOwnTreeByName(name, source, policy)) {
      return Refused(
          base::FailedPrecondition("mount path " + base::Quote(source) +
                                   ": the container records no owner account; deploy it again"));
    }
    // Without an owner the source lies in the own tree, where the walk's owner does not count.
    const SourceOwner checked = owner.value_or(SourceOwner{::geteuid(), ::getegid()});
    VT_ASSIGN_OR_RETURN(std::string canonical, ValidateMountPath(source, policy, own, checked));
    // The comparison is textual: the source must already be spelled as the walk spells it, which
    // is the form PrepareMountSources stores. Even a trailing slash makes it fail.
    if (canonical != source) {
      return Refused(
          base::PermissionDenied("mount path " + base::Quote(source) + " is no longer canonical"));
    }
  }
  return base::Ok();
}

// In the engine's NetworkMode these words select a mode instead of naming a network, and
// "container:" joins another container's network.
bool IsReservedNetworkMode(std::string_view network) {
  return network == "host" || network == "none" || network == "bridge" ||
         base::StartsWith(network, "container:");
}

base::Status ValidateCreate(const CreateRequest& req, const MountPolicy& policy) {
  if (req.memory_mb < 0) return base::InvalidArgument("memory_mb must be non-negative");
  // NaN compares false with everything, so the test for negative values alone would let it
  // through.
  if (req.cpu_limit < 0 || std::isnan(req.cpu_limit)) {
    return base::InvalidArgument("cpu_limit must be non-negative");
  }
  for (const auto& p : req.ports) {
    if (p.container_port < 1 || p.container_port > 65535) {
      return base::InvalidArgument("container_port " + std::to_string(p.container_port) +
                                   " out of range");
    }
    if (p.host_port < 1 || p.host_port > 65535) {
      return base::InvalidArgument("host_port " + std::to_string(p.host_port) + " out of range");
    }
  }
  const OwnTree own = OwnTreeOf(req, policy);
  const SourceOwner owner = SourceOwnerOf(req);
  for (const auto& v : req.volumes) VT_TRY(ValidateMountPath(v.host_path, policy, own, owner));
  // CreateBody puts the first network into NetworkMode, where a reserved word would be taken as a
  // mode.
  if (!req.networks.empty() && IsReservedNetworkMode(req.networks.front())) {
    return base::InvalidArgument("network mode " + base::Quote(req.networks.front()) +
                                 " is not allowed");
  }
  return base::Ok();
}

base::Result<std::vector<VolumeMapping>> PrepareMountSources(const CreateRequest& req) {
  // The request stays as it was; the copy gets the canonical paths. If a later source fails,
  // folders made for earlier ones remain.
  std::vector<VolumeMapping> out = req.volumes;
  const SourceOwner owner = SourceOwnerOf(req);
  for (VolumeMapping& v : out) {
    VT_ASSIGN_OR_RETURN(OpenedMountSource opened, OpenMountSource(v.host_path, true, &owner));
    v.host_path = std::move(opened.path);
  }
  return out;
}

bool InfoRemapsUsers(const base::Json& info) {
  auto it = info.find("SecurityOptions");
  if (it == info.end() || !it->is_array()) return false;
  for (const auto& opt : *it) {
    if (!opt.is_string()) continue;
    // Each entry is "name=<feature>" followed by ",key=value" settings.
    const std::string text = opt.get<std::string>();
    // The comma keeps a longer feature name that merely begins with "userns" from matching. A
    // missing or malformed list counts as not remapped.
    if (text == "name=userns" || base::StartsWith(text, "name=userns,")) return true;
  }
  return false;
}

bool MountsHostTree(const CreateRequest& req) { return !req.volumes.empty(); }

const std::vector<std::string>& CapabilitiesFor(const CreateRequest& req, bool users_remapped) {
  return !users_remapped && MountsHostTree(req) ? kHostTreeCapabilities : kContainerCapabilities;
}

// Under user remapping a uid inside the container is a different one on the host, so a fixed
// account would not match the owner of the files. This and RunsAsOwnerAccount are never both true;
// when neither is, CreateBody sets no user and the image's own applies.
bool RunsAsDatabaseAccount(const CreateRequest& req, bool users_remapped) {
  return req.database_data && !users_remapped && !req.volumes.empty();
}

bool RunsAsOwnerAccount(const CreateRequest& req, bool users_remapped) {
  return !req.database_data && !users_remapped && MountsHostTree(req) && req.account.has_value();
}

namespace {

// Hands every entry below the open directory `dir` (shown as `at`) to uid:gid.
base::Status HandEntriesTo(int dir, const std::string& at, dev_t dev, uid_t uid, gid_t gid,
                           int depth) {
  // Each level keeps its folder open while it descends, so the limit bounds descriptors as well as
  // recursion.
  if (depth > 64) return base::FailedPrecondition("hand over " + at + ": tree too deep");
  VT_ASSIGN_OR_RETURN(std::vector<std::string> names, base::ReadNames(dir, at));
  for (const std::string& name : names) {
    const std::string path = at + "/" + name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry may vanish after the names were read; that is no failure, here or in the steps
      // below.
      if (errno == ENOENT) continue;
      return base::OSError("stat", path, errno);
    }
    if (st.st_dev != dev) continue;  // another mount: not this tree's
    // A file with several names may also be reachable from outside the tree, and a new owner would
    // apply there too. Folders are exempt because their link count normally exceeds one.
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) continue;
    // Entries that already have the right owner are left alone, so a repeated run goes on where a
    // failed one stopped. A symbolic link is changed itself, not its target.
    if ((st.st_uid != uid || st.st_gid != gid) &&
        ::fchownat(dir, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
      return base::OSError("chown", path, errno);
    }
    if (!S_ISDIR(st.st_mode)) continue;
    base::Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
      if (errno == ENOENT) continue;
      return base::OSError("open", path, errno);
    }
    VT_TRY(HandEntriesTo(sub.get(), path, dev, uid, gid, depth + 1));
  }
  return base::Ok();
}

}  // namespace

base::Status HandTreeTo(const std::string& path, uid_t uid, gid_t gid) {
  VT_ASSIGN_OR_RETURN(OpenedMountSource opened, OpenMountSource(path, false));
  if (!opened.fd.valid() || !opened.is_dir) {
    return base::FailedPrecondition("hand over " + path + ": not a directory");
  }
  // The walk's O_PATH descriptor can be neither listed nor passed to fchown. Opening "." through
  // it gives a readable one for the same folder without looking up the path again.
  base::Fd dir(::openat(opened.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return base::OSError("open", path, errno);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return base::OSError("stat", path, errno);
  if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(dir.get(), uid, gid) != 0) {
    return base::OSError("chown", path, errno);
  }
  return HandEntriesTo(dir.get(), opened.path, st.st_dev, uid, gid, 0);
}

base::Json CreateBody(const CreateRequest& req,
                      const std::vector<std::pair<std::string, std::string>>& labels,
                      bool users_remapped) {
  base::Json body = base::Json::object();
  body["Image"] = req.image;
  if (!labels.empty()) {
    base::Json l = base::Json::object();
    for (const auto& [k, v] : labels) l[k] = v;
    body["Labels"] = l;
  }
  body["Env"] = req.env;
  // Run through a shell, so the command may use pipes and variables. An empty one leaves the
  // image's own command in place.
  if (!req.command.empty()) body["Cmd"] = {"/bin/sh", "-c", req.command};
  base::Json host = base::Json::object();
  // A container the node restarts itself gets no policy of the engine's, which would start it
  // again over a mount source that nothing checked since.
  host["RestartPolicy"] = {{"Name", req.restart_by_node ? "no" : "unless-stopped"}};
  host["CapDrop"] = base::Json::array({"ALL"});
  host["CapAdd"] = CapabilitiesFor(req, users_remapped);
  if (RunsAsDatabaseAccount(req, users_remapped)) {
    body["User"] = std::to_string(kDatabaseUID) + ":" + std::to_string(kDatabaseGID);
  } else if (RunsAsOwnerAccount(req, users_remapped)) {
    body["User"] = workload::ContainerUser(*req.account);
  }
  host["SecurityOpt"] = base::Json::array({"no-new-privileges"});
  host["PidsLimit"] = kContainerPidsLimit;
  // Megabytes become bytes, 512 giving 536870912, and CPUs become billionths, 1.5 giving
  // 1500000000. Zero leaves the field out, which means no limit.
  if (req.memory_mb > 0) host["Memory"] = req.memory_mb * 1048576;
  if (req.cpu_limit > 0) host["NanoCpus"] = static_cast<int64_t>(req.cpu_limit * 1e9);
  base::Json exposed = base::Json::object();
  base::Json bindings = base::Json::object();
  for (const auto& p : req.ports) {
    // Any protocol other than "udp" is treated as TCP, so port 80 with an empty protocol becomes
    // "80/tcp".
    const std::string key =
        std::to_string(p.container_port) + "/" + (p.protocol == "udp" ? "udp" : "tcp");
    exposed[key] = base::Json::object();
    // Bound to loopback, so the published port is reachable from the host itself and not from its
    // network.
    bindings[key] =
        base::Json::array({{{"HostIp", "127.0.0.1"}, {"HostPort", std::to_string(p.host_port)}}});
  }
  if (!exposed.empty()) {
    body["ExposedPorts"] = exposed;
    host["PortBindings"] = bindings;
  }
  if (!req.volumes.empty()) {
    base::Json mounts = base::Json::array();
    for (const auto& v : req.volumes) {
      // Unlike the older "Binds" form, a bind listed in Mounts fails when its source is missing,
      // so PrepareMountSources has to create the folder first.
      mounts.push_back({{"Type", "bind"},
                        {"Source", v.host_path},
                        {"Target", v.container_path},
                        {"ReadOnly", v.read_only}});
    }
    host["Mounts"] = mounts;
  }
  if (!req.networks.empty()) {
    // Only the first network is part of the body. The alias lets other containers on it find this
    // one by the request's name.
    host["NetworkMode"] = req.networks.front();
    body["NetworkingConfig"] = {
        {"EndpointsConfig",
         {{req.networks.front(), {{"Aliases", base::Json::array({req.name})}}}}}};
  }
  body["HostConfig"] = host;
  return body;
}

}  // namespace vt::docker
