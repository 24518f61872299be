// The file manager's name and content policy: which extensions may be stored (refused script
// and executable types, accepted types, and one type only administrators may store), the
// cleaning of uploaded file names, numbered names for clashes, and the signature check of
// types whose first bytes are known. Fixed tables; stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "files/tree.h"

namespace vt::files {

// The part of `name` from its last "." on, in lower case; empty without a dot.
std::string LowerExtension(std::string_view name);

// A refusal of the extension policy, as the endpoints answer it.
struct Refusal {
  int status;
  std::string code;
  std::string message;
};

// Whether a file named `name` may be stored: blocked extensions are 415 "file type '%s' is
// not allowed", ".env" without `is_admin` 403 "INSUFFICIENT_PRIVILEGE" "uploading '%s' files
// requires admin privileges", any other extension outside the accepted list 415 "file type
// '%s' is not supported". Nothing when it may.
std::optional<Refusal> CheckExtension(std::string_view name, bool is_admin);

// The cleaned client file name, or "" when it is refused: the last piece, NUL bytes removed,
// dots and spaces stripped at both ends, refused when empty or holding < > : " | ? * or a
// backslash, cut to 255 bytes keeping its extension.
std::string SanitizeFilename(std::string_view name);

// A free name in directory `dir` (relative to the tree) for the taken `name`: "stem (n).ext"
// for the first free n up to 1000, else "stem_1001.ext". Only a proposal; the exclusive
// creation decides.
std::string GenerateUniqueName(const Tree& tree, std::string_view dir, std::string_view name);

// Checks the first bytes of the file open as `fd` (positioned anywhere) against the signature
// of `ext` (".png", ".jpg", ".jpeg", ".gif", ".zip", ".pdf"): "file too small for %s" or "file
// content does not match %s format". Files of other extensions pass.
base::Status ValidateFileContent(int fd, std::string_view ext);

}  // namespace vt::files
