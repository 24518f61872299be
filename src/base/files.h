// File helpers with the node's conventions: files that matter are written to a temporary name
// in the same directory (created O_CREAT|O_EXCL|O_NOFOLLOW), synced and renamed into place.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace vt::base {

// Writes `data` to `path` atomically with `mode`; the directory must exist.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
Result<std::string> ReadFile(const std::string& path);
// Creates the directory and its parents with `mode` (existing ones are left as they are).
Status MakeDirs(const std::string& path, mode_t mode);
bool FileExists(const std::string& path);

}  // namespace vt::base
