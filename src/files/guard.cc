/*
 * Turns a client path into a location below a base directory and tells which names are protected.
 * Sanitize checks the raw text, joins the cleaned path to the absolute base, resolves links
 * through the deepest existing ancestor and compares the outcome with the resolved base. Links are
 * resolved on both sides of that comparison, so a base that is itself reached through a link still
 * matches. IsProtectedPath judges text alone and expects a path relative to the base, such as the
 * one Sanitize yields.
 */
#include "files/guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/file_names.h"
#include "base/strings.h"
#include "files/pathutil.h"

namespace vt::files {
namespace {

constexpr std::string_view kTraversal = "access denied: path traversal not allowed";
constexpr std::string_view kEscapes = "access denied: path escapes base directory";
constexpr std::string_view kControl = "invalid path: control character in path";

// realpath(3) as a Result; `errnum` gets errno on failure.
base::Result<std::string> RealPath(const std::string& p, int* errnum) {
  // With a null buffer realpath allocates its result by malloc, so it has to be released by free.
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) {
    *errnum = errno;
    return base::OSError("realpath", p, errno);
  }
  return std::string(r.get());
}

// A relative base is taken against the working directory at the time of each call: "site" under
// "/srv" gives "/srv/site". Links stay unresolved here.
base::Result<std::string> AbsoluteBase(const std::string& base) {
  if (!base.empty() && base.front() == '/') return CleanPath(base);
  std::array<char, PATH_MAX> cwd{};
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    return base::InvalidArgument("invalid base directory: " +
                                 base::OSError("getwd", "", errno).message());
  }
  return JoinPath(cwd.data(), base);
}

}  // namespace

base::Result<std::string> PathGuard::ResolvedBase() const {
  VT_ASSIGN_OR_RETURN(std::string abs, AbsoluteBase(base_dir_));
  int errnum = 0;
  auto real = RealPath(abs, &errnum);
  if (real) return *real;
  // A base that does not exist yet is no error; other failures, such as a link loop, are.
  if (errnum == ENOENT) return abs;
  return base::InvalidArgument("invalid base directory: " + real.error().message());
}

// Climbs until a name exists. If "/srv/site" is the deepest one present, "/srv/site/new/a.txt" is
// tried, then "/srv/site/new", then "/srv/site", whose real path gets "new/a.txt" added back.
base::Result<std::string> ResolveThroughAncestor(const std::string& target, std::string_view what) {
  std::string candidate = target;
  for (;;) {
    struct stat st;
    // lstat also finds a dangling link. RealPath then fails on it and the path is refused, where
    // stat would pass it over as a missing name.
    if (::lstat(candidate.c_str(), &st) == 0) {
      int errnum = 0;
      auto real = RealPath(candidate, &errnum);
      if (!real) return base::InvalidArgument(std::string(what) + ": " + real.error().message());
      return JoinPath(*real, RelBelow(target, candidate));
    }
    const std::string parent = DirPart(candidate);
    // The parent of "/" is "/", which ends the climb.
    if (parent == candidate) return base::InvalidArgument("no valid parent directory found");
    candidate = parent;
  }
}

base::Result<Resolved> PathGuard::Sanitize(std::string_view client) const {
  // The system calls stop at a NUL, so the name checked would not be the name opened; other
  // control characters have no place in a file name either.
  if (base::HasControlChar(client)) return base::InvalidArgument(std::string(kControl));
  // This must look at the raw text: cleaning would fold "a/../b" into "b" and hide the "..".
  for (const auto& piece : base::Split(client, '/')) {
    if (piece == "..") return base::InvalidArgument(std::string(kTraversal));
  }
  std::string cleaned = CleanPath(client);
  if (cleaned == ".") cleaned.clear();

  VT_ASSIGN_OR_RETURN(std::string abs_base, AbsoluteBase(base_dir_));
  VT_ASSIGN_OR_RETURN(std::string resolved_base, ResolvedBase());
  const std::string target = JoinPath(abs_base, cleaned);

  VT_ASSIGN_OR_RETURN(std::string result, ResolveThroughAncestor(target, "invalid path"));
  if (!IsPathInside(result, resolved_base)) return base::InvalidArgument(std::string(kEscapes));
  Resolved r;
  // Computed before the moves below empty both strings. It names the place the links lead to, not
  // the one the client spelled.
  r.rel = RelBelow(result, resolved_base);
  r.abs = std::move(result);
  r.base = std::move(resolved_base);
  return r;
}

bool IsProtectedPath(std::string_view rel) {
  static constexpr std::string_view kNames[] = {"etc",
                                                ".env",
                                                "vantrell.db",
                                                "vantrell.db-wal",
                                                "vantrell.db-shm",
                                                "vantrell.db-journal",
                                                "certs",
                                                "backups",
                                                ".git",
                                                ".ssh",
                                                "audit.log",
                                                "config.json",
                                                "config.yaml",
                                                "morvek.key",
                                                "morvek.crt"};
  const std::string lower = base::AsciiLower(CleanPath(rel));
  for (std::string_view name : kNames) {
    if (lower == name) return true;
    // The byte after the name must be "/", so "etc/hosts" matches "etc" and "etc2" does not.
    if (lower.size() > name.size() && lower.compare(0, name.size(), name) == 0 &&
        lower[name.size()] == '/') {
      return true;
    }
  }
  return base::EndsWith(lower, ".key") || base::EndsWith(lower, ".pem");
}

}  // namespace vt::files
