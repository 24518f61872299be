/*
 * Turns a request body into a checked project record and derives slugs from names. A body goes
 * through DecodeProjectRequest, which cuts out the first JSON value and reads its members, and
 * then ProjectFromRequest, which trims, merges with a stored record and validates. The slug is
 * left to separate calls: SlugifyProjectName makes a base and UniqueProjectSlug looks for a free
 * variant in the store. The tables of kinds and source types decide what validation accepts.
 */
#include "projects/request.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "http/request_body.h"
#include "text/unicode.h"
#include "text/validation.h"

namespace vt::projects {
namespace {

struct KindRow {
  std::string_view kind;
  std::string_view runtime;
};

constexpr std::array<KindRow, 8> kKinds = {{{"static", "static"},
                                            {"php", "process"},
                                            {"nodejs", "process"},
                                            {"go", "process"},
                                            {"rust", "process"},
                                            {"wordpress", "managed"},
                                            {"morvek_cms", "managed"},
                                            {"docker", "docker"}}};

// The empty entry lets a project that names no source yet pass validation.
constexpr std::array<std::string_view, 6> kSourceTypes = {
    "", "git", "upload", "template", "docker_image", "existing_path"};

constexpr size_t kMaxProjectNameBytes = 80;
constexpr size_t kMaxSourceRefBytes = 1024;
constexpr int kMaxSlugSuffix = 1000;

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of the first JSON value of `body` when it is an object (up to its closing brace),
// "null" for a leading null literal, or nothing. Strings are skipped with their escapes so
// braces inside them do not count.
std::optional<std::string_view> FirstValue(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && IsJSONSpace(body[i])) ++i;
  const std::string_view rest = body.substr(i);
  if (rest.starts_with("null") && (rest.size() == 4 || IsJSONSpace(rest[4]))) return "null";
  if (rest.empty() || rest[0] != '{') return std::nullopt;
  // Braces and brackets share one counter and aren't matched by type; a mismatch such as {] is
  // left for ParseJSON to reject. The first character is an opening brace, so the counter is at
  // least 1 before the first closing one and can't go below zero.
  size_t depth = 0;
  bool in_string = false;
  for (size_t j = 0; j < rest.size(); ++j) {
    const char c = rest[j];
    if (in_string) {
      if (c == '\\') {
        ++j;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // For {"a":"}"} tail the brace in the string is skipped and the view ends at the last brace,
      // leaving tail out.
      if (--depth == 0) return rest.substr(0, j + 1);
    }
  }
  return std::nullopt;
}

std::string Trimmed(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

std::string_view StripHyphens(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

bool IsHTTPPath(std::string_view s) {
  // The length 3 is explicit because the literal starts with NUL; taken as a C string the set
  // would be empty.
  return s.starts_with('/') && s.find_first_of(std::string_view("\0\r\n", 3)) == s.npos;
}

}  // namespace

base::Result<ProjectRequest> DecodeProjectRequest(std::string_view body) {
  const base::Error invalid = base::InvalidArgument("invalid JSON");
  std::optional<std::string_view> first = FirstValue(body);
  if (!first) return invalid;
  ProjectRequest req;
  if (*first == "null") return req;
  auto parsed = base::ParseJSON(*first);
  if (!parsed || !parsed->is_object()) return invalid;
  const base::Json& obj = *parsed;
  // The chain stops at the first member of the wrong type, and the partly filled request is then
  // dropped for the error.
  const bool ok = http::ReadTextMember(obj, "name", &req.name) &&
                  http::ReadTextMember(obj, "kind", &req.kind) &&
                  http::ReadTextMember(obj, "source_type", &req.source_type) &&
                  http::ReadTextMember(obj, "source_ref", &req.source_ref) &&
                  http::ReadTextMember(obj, "domain", &req.domain) &&
                  http::ReadIntMember(obj, "port", &req.port) &&
                  http::ReadIntMember(obj, "container_port", &req.container_port) &&
                  http::ReadTextMember(obj, "health_check", &req.health_check) &&
                  http::ReadTextMember(obj, "build_command", &req.build_command) &&
                  http::ReadTextMember(obj, "start_command", &req.start_command) &&
                  http::ReadTextMember(obj, "output_dir", &req.output_dir) &&
                  http::ReadBoolMember(obj, "deploy_now", &req.deploy_now);
  if (!ok) return invalid;
  return req;
}

std::optional<std::string_view> RuntimeOfKind(std::string_view kind) {
  for (const KindRow& row : kKinds) {
    if (row.kind == kind) return row.runtime;
  }
  return std::nullopt;
}

bool IsSourceType(std::string_view source_type) {
  for (std::string_view t : kSourceTypes) {
    if (t == source_type) return true;
  }
  return false;
}

int64_t DefaultContainerPort(std::string_view kind) {
  if (kind == "nodejs") return 3000;
  if (kind == "static") return 80;
  return 8080;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    if (!text::IsSpace(text::DecodeRune(s, &next))) break;
    start = next;
  }
  s.remove_prefix(start);
  // Find the end of the last character that is not white space.
  size_t end = 0;
  // The text is decoded forward, as white space may take several bytes. For "a b " end moves to 1
  // and then 3, so the inner blank stays and the last is cut; for text of blanks alone it stays 0
  // and the result is empty.
  for (size_t pos = 0; pos < s.size();) {
    const char32_t c = text::DecodeRune(s, &pos);
    if (!text::IsSpace(c)) end = pos;
  }
  return s.substr(0, end);
}

std::string SlugifyProjectName(std::string_view name) {
  std::string lower;
  const std::string_view trimmed = TrimUnicodeSpace(name);
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  std::string slug;
  bool in_run = false;
  // Works on bytes: every byte of a non-ASCII character is outside the two ranges, so it joins the
  // current run. Café Bar! gives caf-bar- here and caf-bar once stripped.
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += c;
      in_run = false;
    } else if (!in_run) {
      slug += '-';
      in_run = true;
    }
  }
  std::string_view s = StripHyphens(slug);
  // The cut can expose a hyphen: 47 letters, a hyphen and one more letter are 49 bytes, and the
  // first 48 end in the hyphen, so stripping runs again.
  if (s.size() > kMaxSlugBytes) s = StripHyphens(s.substr(0, kMaxSlugBytes));
  return s.empty() ? std::string("project") : std::string(s);
}

base::Result<std::string> UniqueProjectSlug(store::Querier& db, std::string_view slug) {
  const std::string base = slug.empty() ? std::string("project") : std::string(slug);
  for (int n = 1; n <= kMaxSlugSuffix; ++n) {
    std::string candidate = base;
    if (n > 1) {
      const std::string suffix = fmt::format("-{}", n);
      std::string_view stem = base;
      // A 48-byte base with -2 keeps 46 bytes of the base, with -1000 only 43. Hyphens left at the
      // cut are removed, since stem--2 wouldn't follow the slug rule.
      if (stem.size() + suffix.size() > kMaxSlugBytes) {
        stem = stem.substr(0, kMaxSlugBytes - suffix.size());
        while (!stem.empty() && stem.back() == '-') stem.remove_suffix(1);
      }
      candidate = std::string(stem) + suffix;
    }
    auto found = store::GetProjectBySlug(db, candidate);
    if (!found) return found.error();
    if (!found->has_value()) return candidate;
  }
  return base::FailedPrecondition("could not allocate unique slug");
}

base::Status ValidateProjectString(std::string_view label, std::string_view value,
                                   size_t max_bytes) {
  if (value.size() > max_bytes) {
    return base::InvalidArgument(
        fmt::format("{} exceeds maximum length of {} characters", label, max_bytes));
  }
  if (value.find_first_of(std::string_view("\0\r\n", 3)) != value.npos) {
    return base::InvalidArgument(fmt::format("{} contains unsupported control characters", label));
  }
  return base::Ok();
}

base::Result<store::Project> ProjectFromRequest(const ProjectRequest& req,
                                                const store::Project* stored) {
  store::Project p;
  p.name = Trimmed(req.name);
  p.kind = Trimmed(req.kind);
  p.source_type = Trimmed(req.source_type);
  p.source_ref = Trimmed(req.source_ref);
  p.health_check = Trimmed(req.health_check);
  p.domain = text::ToLowerText(TrimUnicodeSpace(req.domain));
  p.port = req.port;
  p.container_port = req.container_port;
  // Merging comes before the checks, so stored values are validated again with the new ones. An
  // empty text or zero port can't clear a stored value.
  if (stored != nullptr) {
    auto keep = [](std::string& value, const std::string& old) {
      if (value.empty()) value = old;
    };
    keep(p.name, stored->name);
    keep(p.kind, stored->kind);
    keep(p.source_type, stored->source_type);
    keep(p.source_ref, stored->source_ref);
    keep(p.health_check, stored->health_check);
    keep(p.domain, stored->domain);
    if (p.port == 0) p.port = stored->port;
    if (p.container_port == 0) p.container_port = stored->container_port;
  }

  VT_TRY(text::ValidateName(p.name, "Project name"));
  if (p.name.size() > kMaxProjectNameBytes) {
    return base::InvalidArgument(
        fmt::format("project name exceeds maximum length of {} characters", kMaxProjectNameBytes));
  }
  std::optional<std::string_view> runtime = RuntimeOfKind(p.kind);
  if (!runtime) return base::InvalidArgument(fmt::format("unsupported project type: {}", p.kind));
  if (!IsSourceType(p.source_type)) {
    return base::InvalidArgument(fmt::format("unsupported source type: {}", p.source_type));
  }
  VT_TRY(ValidateProjectString("source_ref", p.source_ref, kMaxSourceRefBytes));
  if (!p.domain.empty() && !text::IsValidDomainName(p.domain)) {
    return base::InvalidArgument("domain must be DNS-compatible");
  }
  if (p.port < 0 || p.port > 65535) {
    return base::InvalidArgument("port must be between 0 and 65535");
  }
  if (p.container_port < 0 || p.container_port > 65535) {
    return base::InvalidArgument("container_port must be between 0 and 65535");
  }
  if (!p.health_check.empty() && !IsHTTPPath(p.health_check)) {
    return base::InvalidArgument("health_check must be an HTTP path");
  }

  // On an update this sees the merged port: a nodejs project stored with 3000 and switched to
  // static without a port stays at 3000, not 80.
  if (p.container_port == 0) p.container_port = DefaultContainerPort(p.kind);
  p.runtime = std::string(*runtime);
  // Name, kind and ports don't count: a request with only those leaves a draft.
  const bool configured = !p.source_type.empty() || !p.source_ref.empty() || !p.domain.empty();
  p.status = configured ? "configured" : "draft";
  return p;
}

}  // namespace vt::projects
