/*
 * Turns the spec of one deployment into the YAML text of a stack file with a single service.
 * BuildProjectStackYAML checks ports and isolation first, then takes one branch by kind: the
 * project's own image, static files behind a web server, or a builder image that runs the
 * project's commands. Each branch checks its source before it fills in the service, and host paths
 * pass through CheckProjectPath, which looks at the text before it looks at the file system. A
 * failed check returns at once, so a caller gets either a whole file or one message.
 */
#include "projects/stack_yaml.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/paths.h"
#include "base/strings.h"
#include "projects/request.h"
#include "stack/stack_file.h"
#include "text/validation.h"

namespace vt::projects {
namespace {

// Applies to the build and the start command separately, before they are joined and quoted, so the
// final command may be longer.
constexpr size_t kMaxCommandBytes = 4096;
// The port nginx listens on by default. Static services publish it whatever container port the
// spec carries, though that port must still be valid.
constexpr int kStaticContainerPort = 80;
constexpr std::string_view kStaticContentDir = "/usr/share/nginx/html";
// ContainerCommand writes this directory out in its script, so the two must change together.
constexpr std::string_view kAppMount = "/app";
// Both the service's key and the target of the domain's route; they must agree for the route to
// find the service.
constexpr std::string_view kServiceName = "web";

// Zero is refused here, although ProjectFromRequest's messages allow it: a stack file needs a real
// port.
bool ValidPort(int64_t port) { return port >= 1 && port <= 65535; }

// `p` with every symbolic link of its existing part resolved; the rest is kept lexically.
std::string Resolved(const std::string& p) {
  std::error_code ec;
  std::filesystem::path r = std::filesystem::weakly_canonical(p, ec);
  return ec ? base::CleanPath(p) : base::CleanPath(r.string());
}

// A host path that the container will mount: inside the workspace by its text (the caller's
// check) and also once symbolic links are followed, so a link placed in the workspace cannot
// hand the container a directory elsewhere on the host.
base::Status RequireMountInsideProject(const std::string& path, const ProjectIsolation& iso) {
  // The root is resolved too, as it may itself lie behind a link. If /srv points to /data, the
  // path /srv/p/app becomes /data/p/app, which would not lie inside an unresolved /srv/p.
  if (!base::IsPathInside(Resolved(path), Resolved(iso.root_dir))) {
    return base::InvalidArgument("path must stay inside the project workspace");
  }
  return base::Ok();
}

// The path rules shared by static and language projects; `label` opens the messages
// ("static project path", "project path").
base::Status CheckProjectPath(const std::string& path, std::string_view label,
                              std::string_view validate_label, const ProjectIsolation& iso) {
  if (!path.starts_with('/'))
    return base::InvalidArgument(fmt::format("{} must be absolute", label));
  VT_TRY(text::ValidatePath(path, validate_label));
  base::Status inside = RequirePathInsideProject(path, &iso);
  // Runs only when the text check has passed, so the message below reports the first rule that
  // failed.
  if (inside) inside = RequireMountInsideProject(path, iso);
  if (!inside) {
    return base::InvalidArgument(fmt::format("{} {} is not isolated: {}", label, base::Quote(path),
                                             inside.error().message()));
  }
  return base::Ok();
}

// The casts lose nothing because the caller has already held both numbers to the range 1 to 65535.
stack::PortMapping Port(int64_t container_port, int64_t host_port) {
  return {.container_port = static_cast<int>(container_port),
          .host_port = static_cast<int>(host_port),
          .protocol = "tcp"};
}

}  // namespace

// The empty result also steers BuildProjectStackYAML: a kind with a builder image takes the
// language branch, so adding a kind here enables it there.
std::string_view BuilderImage(std::string_view kind) {
  if (kind == "nodejs") return "node:20-alpine";
  if (kind == "go") return "golang:1.23-alpine";
  if (kind == "php") return "php:8.3-cli-alpine";
  if (kind == "rust") return "rust:1.80-alpine";
  return "";
}

std::string ContainerCommand(std::string_view build_command, std::string_view start_command) {
  const std::string_view build = TrimUnicodeSpace(build_command);
  const std::string_view start = TrimUnicodeSpace(start_command);
  // The steps are joined with "&&", so with plain commands a failed build keeps the start command
  // from running.
  std::string script = "cd /app && ";
  if (!build.empty()) script += fmt::format("{} && ", build);
  script += start;
  std::string quoted = "'";
  for (char c : script) {
    // A single quote cannot be escaped inside single quotes. The replacement closes the word, adds
    // a double-quoted single quote and opens the word again; the shell joins the three pieces into
    // one argument.
    if (c == '\'') {
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return "sh -c " + quoted;
}

base::Result<std::string> BuildProjectStackYAML(const StackSpec& spec, const ImageCheck& check) {
  if (!ValidPort(spec.host_port)) return base::InvalidArgument("a valid runtime port is required");
  if (!ValidPort(spec.container_port)) {
    return base::InvalidArgument("a valid container port is required");
  }
  if (spec.isolation == nullptr) return base::InvalidArgument("project isolation is required");
  const ProjectIsolation& iso = *spec.isolation;

  stack::Service web{.type = "docker",
                     .cpu_limit = spec.cpu_limit,
                     .memory_limit_mb = static_cast<int>(spec.memory_limit_mb),
                     .networks = {iso.network}};
  const std::string_view builder = BuilderImage(spec.kind);
  if (spec.kind == "docker") {
    if (spec.source_type != "docker_image") {
      return base::InvalidArgument("docker projects require a docker image source");
    }
    if (spec.source_ref.empty()) return base::InvalidArgument("docker image is required");
    if (base::Status st = check(spec.source_ref); !st) {
      return base::InvalidArgument(
          fmt::format("image registry not allowed: {}", st.error().message()));
    }
    web.image = spec.source_ref;
    web.health_check = spec.health_check;
    web.ports = {Port(spec.container_port, spec.host_port)};
  } else if (spec.kind == "static") {
    if (spec.source_type != "existing_path") {
      return base::InvalidArgument("static projects require an existing path source");
    }
    const std::string path = spec.source_ref.empty() ? iso.public_dir : spec.source_ref;
    VT_TRY(CheckProjectPath(path, "static project path", "Static project path", iso));
    web.image = std::string(kStaticImage);
    web.ports = {Port(kStaticContainerPort, spec.host_port)};
    web.volumes = {
        {.host_path = path, .container_path = std::string(kStaticContentDir), .read_only = true}};
  } else if (!builder.empty()) {
    // Only language projects may leave the source type empty; the docker and static branches
    // require it by name.
    const std::string source_type = spec.source_type.empty() ? "existing_path" : spec.source_type;
    if (source_type != "existing_path") {
      return base::InvalidArgument(fmt::format(
          "{} projects support existing_path sources (code placed under the project app path); "
          "{} sources are not implemented",
          spec.kind, base::Quote(source_type)));
    }
    const std::string path = spec.source_ref.empty() ? iso.app_dir : spec.source_ref;
    VT_TRY(CheckProjectPath(path, "project path", "Project path", iso));
    // The app directory is what gets mounted below, so it is checked even when the source
    // reference names another path. When both are the same, the check above has covered it.
    if (path != iso.app_dir)
      VT_TRY(CheckProjectPath(iso.app_dir, "project path", "Project path", iso));
    // Trimmed before the test, so a command of nothing but white space counts as missing.
    const std::string_view start = TrimUnicodeSpace(spec.start_command);
    if (start.empty()) {
      return base::InvalidArgument(fmt::format(
          "{} projects require a start_command (e.g. the command that serves traffic)", spec.kind));
    }
    VT_TRY(ValidateProjectString("build_command", spec.build_command, kMaxCommandBytes));
    VT_TRY(ValidateProjectString("start_command", start, kMaxCommandBytes));
    if (base::Status st = check(builder); !st) {
      return base::InvalidArgument(
          fmt::format("runtime image not allowed: {}", st.error().message()));
    }
    web.command = ContainerCommand(spec.build_command, start);
    web.image = std::string(builder);
    web.working_dir = std::string(kAppMount);
    // Tells the program which port to listen on. It must equal the container side of the mapping:
    // with container port 3000 and host port 18000, the program reads PORT=3000 and is reached
    // through 18000.
    web.env = {{"PORT", std::to_string(spec.container_port)}};
    web.health_check = spec.health_check;
    web.ports = {Port(spec.container_port, spec.host_port)};
    web.volumes = {{.host_path = iso.app_dir, .container_path = std::string(kAppMount)}};
  } else {
    // Reached by kinds without a builder image, such as "wordpress", which ProjectFromRequest
    // accepts.
    return base::InvalidArgument(
        fmt::format("{0} projects need a managed multi-service runtime; deploy them as "
                    "kind=docker with the {0} image for this runtime today",
                    spec.kind));
  }

  stack::StackFile file{.version = "1", .name = spec.stack_name};
  file.services.emplace(std::string(kServiceName), std::move(web));
  if (!spec.domain.empty()) {
    file.domains.push_back({.name = spec.domain,
                            .type = "magic",
                            .routes = {{.path = "/", .service = std::string(kServiceName)}}});
  }
  return stack::WriteStackFile(file);
}

}  // namespace vt::projects
