#include "docker/create.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/strings.h"

namespace vt::docker {
namespace fs = std::filesystem;

namespace {

std::string Clean(std::string_view p) {
  std::string s = fs::path(std::string(p)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Resolves `path` through symbolic links; a path that does not exist yet resolves through its
// parent with the last element joined back.
base::Result<std::string> Resolve(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (!ec) return resolved.string();
  fs::path p(path);
  fs::path parent = p.parent_path();
  std::error_code ec2;
  fs::path rparent = fs::canonical(parent.empty() ? fs::path(".") : parent, ec2);
  if (ec2) {
    return base::InvalidArgument("cannot resolve mount path: lstat " + parent.string() + ": " +
                                 ec2.message());
  }
  return (rparent / p.filename()).string();
}

std::string ResolveOrSelf(const std::string& path) {
  std::error_code ec;
  fs::path r = fs::canonical(path, ec);
  return ec ? Clean(path) : r.string();
}

}  // namespace

bool PathWithin(std::string_view path, std::string_view root) {
  const std::string p = Clean(path);
  const std::string r = Clean(root);
  if (p == r) return true;
  if (r.empty() || p.empty()) return false;
  const std::string rel = fs::path(p).lexically_relative(fs::path(r)).string();
  if (rel.empty() || rel == "." || rel == "..") return false;
  return !base::StartsWith(rel, "../") && !base::StartsWith(rel, "/");
}

OwnTree OwnTreeOf(const CreateRequest& req, const MountPolicy& policy) {
  if (req.database_data) return {policy.database_root, true};
  const std::string& slug = req.project_slug;
  if (slug.empty() || policy.project_root.empty() || slug == "." || slug == ".." ||
      slug.find('/') != std::string::npos) {
    return {};
  }
  return {policy.project_root + "/" + slug, false};
}

base::Status ValidateMountPath(const std::string& path, const MountPolicy& policy,
                               const OwnTree& own) {
  bool allowed = false;
  // A relative path lies within no root, wherever the node happens to run.
  std::string resolved;
  if (!path.empty() && path[0] == '/') {
    VT_ASSIGN_OR_RETURN(resolved, Resolve(path));
  }
  for (const auto& root : kAllowedMountRoots) {
    if (!resolved.empty() && PathWithin(resolved, ResolveOrSelf(root))) {
      allowed = true;
      break;
    }
  }
  if (!allowed) {
    return base::InvalidArgument(
        "mount path " + base::Quote(path) +
        " is not allowed (must start with one of: " + base::Join(kAllowedMountRoots, ", ") + ")");
  }
  const std::string tree = own.root.empty() ? std::string() : ResolveOrSelf(own.root);
  const bool in_tree = !tree.empty() && PathWithin(resolved, tree) &&
                       !(own.strictly_inside && Clean(resolved) == Clean(tree));
  for (const auto& state : policy.protected_paths) {
    if (state.empty()) continue;
    const std::string s = ResolveOrSelf(state);
    if (!PathWithin(resolved, s) && !PathWithin(s, resolved)) continue;
    if (in_tree && PathWithin(tree, s)) continue;  // the tree lies inside this one
    return base::PermissionDenied("mount path " + base::Quote(path) +
                                  " overlaps the node's own state");
  }
  return base::Ok();
}

bool IsReservedNetworkMode(std::string_view network) {
  return network == "host" || network == "none" || network == "bridge" ||
         base::StartsWith(network, "container:");
}

base::Status ValidateCreate(const CreateRequest& req, const MountPolicy& policy) {
  if (req.memory_mb < 0) return base::InvalidArgument("memory_mb must be non-negative");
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
  for (const auto& v : req.volumes) VT_TRY(ValidateMountPath(v.host_path, policy, own));
  if (!req.networks.empty() && IsReservedNetworkMode(req.networks.front())) {
    return base::InvalidArgument("network mode " + base::Quote(req.networks.front()) +
                                 " is not allowed");
  }
  return base::Ok();
}

base::Status PrepareMountSources(const CreateRequest& req) {
  for (const auto& v : req.volumes) {
    std::error_code ec;
    if (fs::exists(v.host_path, ec)) continue;
    if (::mkdir(v.host_path.c_str(), 0750) != 0 && errno != EEXIST) {
      return base::OSError("create mount source", v.host_path, errno);
    }
  }
  return base::Ok();
}

base::Json CreateBody(const CreateRequest& req) {
  base::Json body = base::Json::object();
  body["Image"] = req.image;
  body["Env"] = req.env;
  if (!req.command.empty()) body["Cmd"] = {"/bin/sh", "-c", req.command};
  base::Json host = base::Json::object();
  host["RestartPolicy"] = {{"Name", "unless-stopped"}};
  if (req.memory_mb > 0) host["Memory"] = req.memory_mb * 1048576;
  if (req.cpu_limit > 0) host["NanoCpus"] = static_cast<int64_t>(req.cpu_limit * 1e9);
  base::Json exposed = base::Json::object();
  base::Json bindings = base::Json::object();
  for (const auto& p : req.ports) {
    const std::string key =
        std::to_string(p.container_port) + "/" + (p.protocol == "udp" ? "udp" : "tcp");
    exposed[key] = base::Json::object();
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
      mounts.push_back({{"Type", "bind"},
                        {"Source", v.host_path},
                        {"Target", v.container_path},
                        {"ReadOnly", v.read_only}});
    }
    host["Mounts"] = mounts;
  }
  if (!req.networks.empty()) {
    host["NetworkMode"] = req.networks.front();
    body["NetworkingConfig"] = {
        {"EndpointsConfig",
         {{req.networks.front(), {{"Aliases", base::Json::array({req.name})}}}}}};
  }
  body["HostConfig"] = host;
  return body;
}

}  // namespace vt::docker
