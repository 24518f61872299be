// Lexical path helpers for "/"-separated paths: the one cleaning and the one "is this path
// inside that root" check of the node. They work on the text alone and never touch the file
// system (resolve links first where that matters). Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vt::base {

// Collapses repeated separators, drops "." pieces, lets ".." remove the piece before it (at
// the root it is dropped, at the start of a relative path it stays), drops a trailing
// separator; an empty result is ".".
std::string CleanPath(std::string_view p);

// True when `path` equals `root` or lies below it, both taken cleaned: "/srv/a/../b" is inside
// "/srv", "/srvx" is not; an absolute path is never inside a relative root or the reverse; every
// relative path that does not climb out with ".." is inside ".".
bool IsPathInside(std::string_view path, std::string_view root);

}  // namespace vt::base
