// The path guard of the file manager: turns a client path (relative to the base directory,
// "/"-separated) into a location that is sure to lie inside the base, with symbolic links
// taken into account, and the protected-name rules. The guard only reads the file system; the
// operations that follow open the location again beneath the base (see tree.h), so a link
// swapped in after the check cannot lead outside either. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vt::files {

// A client path after the guard.
struct Resolved {
  std::string abs;   // absolute, links of its deepest existing ancestor resolved
  std::string base;  // the resolved base directory
  std::string rel;   // abs relative to base: "." for the base itself, else "a/b"

  // "/" followed by rel: "/." for the base, "/docs/a.txt" below it.
  std::string ReplyPath() const { return "/" + rel; }
};

class PathGuard {
 public:
  explicit PathGuard(std::string base_dir) : base_dir_(std::move(base_dir)) {}

  // The resolved location of `client`, or InvalidArgument with one of the guard's messages:
  // "access denied: path traversal not allowed" (a ".." piece), "invalid path: control
  // character in path" (NUL to 0x1F or DEL anywhere), "invalid base directory: ...",
  // "invalid path: ...", "no valid parent directory found", "access denied: path escapes base
  // directory".
  base::Result<Resolved> Sanitize(std::string_view client) const;

  // The absolute form of the base directory with its links resolved (its absolute form when
  // it does not exist).
  base::Result<std::string> ResolvedBase() const;

 private:
  std::string base_dir_;
};

// Resolves `target` (clean, absolute) through its deepest existing ancestor: that ancestor's
// links resolved, joined with the rest. `what` prefixes failures ("invalid path").
base::Result<std::string> ResolveThroughAncestor(const std::string& target, std::string_view what);

// True when a mutation of `rel` (relative to the base) must be refused: the names "etc", ".env",
// "vantrell.db" and its journal files, "certs", "backups", ".git", ".ssh", "audit.log",
// "config.json", "config.yaml", "morvek.key", "morvek.crt" at the top of the base (letter
// case ignored, everything below them too), and any path ending in ".key" or ".pem".
bool IsProtectedPath(std::string_view rel);

}  // namespace vt::files
