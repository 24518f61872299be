// Where a supervised service works. A working directory must lie inside one of the node's roots
// (the application and project roots), compared as canonical paths with symbolic links
// resolved, and the account the service runs as (chosen by workload/account.h, never by the
// directory) must be able to enter it. A service without a working directory works in the
// node's own directory. Stateless.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "process/spawn.h"

namespace vt::process {

struct Placement {
  std::string dir;  // canonical
  std::optional<Credentials> credentials;
};

// `working_dir` "" : the node's own directory, which is used as it is. Otherwise `working_dir`
// (relative ones against the node's directory) must resolve inside `roots` ("outside the
// application and project roots"), exist ("directory does not exist: %s") and be a directory
// ("path is not a directory: %s"), and `credentials` (nothing: the node's own identity) must be
// able to enter it ("the account the service runs as (uid %d) cannot enter the directory").
// Roots that do not resolve hold nothing. The placement carries `credentials`.
base::Result<Placement> PlaceService(const std::string& working_dir,
                                     const std::vector<std::string>& roots,
                                     const std::optional<Credentials>& credentials);

}  // namespace vt::process
