// Client paths and the texts of FTP replies: how a path that a client names maps to a host path
// inside the session root (never outside it, also through symbolic links), how a host path is
// shown back to the client, the lines of directory listings, and the arguments of REST and
// PORT. Stateless functions, safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vt::ftp {

// A host path that a client path maps to. `inside` is false when the client path left the
// root or could not be resolved: `path` is then the root itself.
struct Mapped {
  std::string path;
  bool inside = true;
};

// `root` is absolute. The client path is joined to `cwd` unless it begins with "/", cleaned
// ("." and ".." resolved, never above "/"), joined to the root and its symbolic links resolved
// (those of its parent when the last name does not exist yet). A result outside the resolved
// root falls back to the root.
Mapped ResolveChrootPath(std::string_view cwd, std::string_view client_path,
                         const std::string& root);

// The client's view of a host path under `root`: "/" for the root itself, "/" and the path
// below it otherwise, "/" for a path that is not under the root.
std::string ToChrootPath(std::string_view path, std::string_view root);

// "." and ".." resolved in a path that begins with "/", without climbing above "/"; doubled
// slashes folded; no trailing slash except for "/" itself.
std::string CleanRooted(std::string_view path);

// Ten characters: "d" or "-", then rwx for owner, group and others ("-" for a clear bit).
std::string FormatPerms(mode_t mode);

// One LIST line for an entry as lstat saw it: permissions, link count 1, owner and group "ftp",
// the size, the local modification time ("Jan 02 15:04") and the name ("/" behind directories),
// ended by CR LF.
std::string FormatListLine(const struct stat& st, std::string_view name);

// The modification time in UTC as "YYYYMMDDhhmmss" (the MDTM reply).
std::string FormatMDTM(std::time_t mtime);

// The path between double quotes with every double quote in it doubled (MKD's reply).
std::string QuotePath(std::string_view path);

// REST's argument: decimal digits only, and no more than fit a signed 64-bit integer. Nothing
// for anything else (a sign, an exponent, blanks or other text behind the digits, no digits).
std::optional<int64_t> ParseRestOffset(std::string_view arg);

// PORT's argument "h1,h2,h3,h4,p1,p2": the host text "h1.h2.h3.h4" and the port. Errors
// (InvalidArgument): "Syntax error in PORT command" without exactly six parts, "Invalid port in
// PORT command" when p1 or p2 is not a number from 0 to 255.
struct PortTarget {
  std::string host;
  int port = 0;
};
base::Result<PortTarget> ParsePortArg(std::string_view arg);

}  // namespace vt::ftp
