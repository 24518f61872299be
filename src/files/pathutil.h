// Lexical path helpers for "/"-separated paths: cleaning, joining, splitting and containment.
// They work on the text alone and never touch the file system. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/paths.h"

namespace vt::files {

// Cleaning and containment are the node's one definition (base/paths.h).
using base::CleanPath;
using base::IsPathInside;

// `a` and `b` joined by one separator and cleaned; an empty side is left out ("" + "" is "").
std::string JoinPath(std::string_view a, std::string_view b);
// The last piece ("/a/b/" gives "b", "/" gives "/", "" gives ".").
std::string LastPiece(std::string_view p);
// Everything but the last piece, cleaned ("a/b" gives "a", "a" gives ".", "/a" gives "/").
std::string DirPart(std::string_view p);
// `path` relative to `root` ("." when equal); both clean, `path` inside `root` (IsPathInside).
std::string RelBelow(std::string_view path, std::string_view root);

// `target` relative to `base` (both clean and absolute), climbing with ".." where they part:
// ("/a/b", "/a/c/d") gives "../c/d"; equal paths give ".".
std::string RelPath(std::string_view base, std::string_view target);

}  // namespace vt::files
