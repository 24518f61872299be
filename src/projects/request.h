// What the projects endpoints and the project deployment share: the request body of create,
// update and deploy, the fixed tables of kinds, runtimes, source types and default container
// ports, the slug rule, and the turning of a request into a project record. Stateless and
// thread-safe; UniqueProjectSlug reads the store it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/projects.h"
#include "store/store.h"

namespace vt::projects {

// The longest slug, in bytes.
inline constexpr size_t kMaxSlugBytes = 48;

// The body of create, update and deploy. Absent members keep these zero values.
struct ProjectRequest {
  std::string name;
  std::string kind;
  std::string source_type;
  std::string source_ref;
  std::string domain;
  int64_t port = 0;
  int64_t container_port = 0;
  std::string health_check;
  std::string build_command;
  std::string start_command;
  std::string output_dir;
  bool deploy_now = false;
};

// Reads the first JSON value of `body` into a request: members matched without regard to
// ASCII case, unknown ones ignored, null members left at zero, text after the first value
// ignored. A body that is empty, is not an object (or null), or holds a member of the wrong
// type fails.
base::Result<ProjectRequest> DecodeProjectRequest(std::string_view body);

// The runtime stored with `kind` ("static", "process", "managed", "docker"); nothing for a kind
// outside the table (kinds match exactly, case included).
std::optional<std::string_view> RuntimeOfKind(std::string_view kind);
// "", "git", "upload", "template", "docker_image" or "existing_path".
bool IsSourceType(std::string_view source_type);
// 3000 for "nodejs", 80 for "static", 8080 for every other kind.
int64_t DefaultContainerPort(std::string_view kind);

// `s` without surrounding Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view s);

// The slug of a project name: trimmed and lower-cased (full Unicode case mapping), every run of
// characters other than a-z and 0-9 one "-", no "-" at either end, at most 48 bytes; "project"
// when nothing is left.
std::string SlugifyProjectName(std::string_view name);

// The first free slug among `slug` ("project" when empty), then slug-2 up to slug-1000. A base
// too long for its suffix is cut so the candidate keeps within kMaxSlugBytes. Store errors end
// the search unchanged; "could not allocate unique slug" when all are taken.
base::Result<std::string> UniqueProjectSlug(store::Querier& db, std::string_view slug);

// At most `max_bytes` bytes and no NUL, CR or LF; the messages name `label`.
base::Status ValidateProjectString(std::string_view label, std::string_view value,
                                   size_t max_bytes);

// The project record that `req` describes: trimmed values, for an update (`stored` given) the
// stored values in place of empty texts and zero ports, the checks in their fixed order (the
// first failure's message is for the client), the kind's runtime and default container port,
// and the status a new project starts with ("configured" with a source or domain, else
// "draft"). Only id-less fields are set: no id, slug, stack name, notes or times.
base::Result<store::Project> ProjectFromRequest(const ProjectRequest& req,
                                                const store::Project* stored);

}  // namespace vt::projects
